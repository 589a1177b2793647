// Sampling of a daemon's answers while it is under a load: the status benches
// compare these figures against an idle run of the same daemon.

//! Round trips of `ask()` (a promise that settles with the answer) started
//! every `everyMs` while `work()` runs; every round trip in milliseconds, once
//! all have settled. A rejected answer fails the sampling.
export async function sampleWhile(ask, work, everyMs = 10) {
  const latencies = [];
  const answers = [];
  const timer = setInterval(() => {
    const sent = performance.now();
    answers.push(ask().then(() => latencies.push(performance.now() - sent)));
  }, everyMs);
  try {
    await work();
  } finally {
    clearInterval(timer);
    await Promise.all(answers);
  }
  return latencies;
}

//! Count, median, 99th percentile and maximum of `values` (milliseconds),
//! rounded to hundredths.
export function figures(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.max(0, Math.ceil(q * sorted.length) - 1)];
  const round = (x) => +x.toFixed(2);
  return { n: sorted.length, median_ms: round(at(0.5)), p99_ms: round(at(0.99)), max_ms: round(sorted[sorted.length - 1]) };
}
