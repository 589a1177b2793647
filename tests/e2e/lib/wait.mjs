// Waits shared by the black-box suites. A test waits for the condition it
// checks, polled under a generous bound, never for a fixed time: on a busy
// machine a daemon, a fake or a child may take seconds to get the CPU, so
// a bound that decides the outcome only by passing is a failure waiting to
// happen, while one that is only reached when the fault is there costs
// nothing on a quiet machine.
import assert from 'node:assert/strict';
import fs from 'node:fs';

// Long enough for a machine with every core busy; the suites' own CTest
// limits are longer still.
export const GENEROUS_MS = 20_000;

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

//! Resolves with the first truthy value of `check()` (which may be async),
//! or with its last value once the bound has passed: for a caller that
//! asserts on the outcome itself.
export async function poll(check, ms = GENEROUS_MS, step = 20) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value || Date.now() > end) return value;
    await delay(step);
  }
}

//! Resolves with the first truthy value of `check()` (which may be async);
//! fails naming `what` when the bound passes first.
export async function until(what, check, ms = GENEROUS_MS, step = 20) {
  const value = await poll(check, ms, step);
  if (!value) assert.fail(`${what}: not within ${ms} ms`);
  return value;
}

//! `promise`, or a failure naming `what` once `ms` have passed.
export function within(ms, what, promise) {
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

//! Running: present and not a zombie. A process that has ended may stay a
//! zombie for a while when its reaper is busy (an orphan waits for the
//! system's first process), so only its state tells whether it still runs.
export function running(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return false;
  }
  // The state follows the command name, which may itself hold ") ".
  return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
}

//! Resolves once every pid of `pids` has ended (a zombie counts as ended);
//! fails naming those still running when the bound passes.
export async function ended(pids, ms = GENEROUS_MS) {
  const list = Array.isArray(pids) ? pids : [pids];
  const end = Date.now() + ms;
  for (;;) {
    const left = list.filter(running);
    if (left.length === 0) return;
    if (Date.now() > end) assert.fail(`still running after ${ms} ms: ${left.join(' ')}`);
    await delay(20);
  }
}
