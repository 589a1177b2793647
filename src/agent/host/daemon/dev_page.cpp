#include "agent/host/daemon/dev_page.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

#include "agent/host/common/routes.hpp"
#include "platform/net/extract.hpp"

namespace agent::host {

namespace net = platform::net;
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kPageScript = R"PAGESCRIPT(// The developer test page's script. It talks to the agent API exactly as the
// front end does, with the bearer token it gets from POST /dev/connect and
// keeps in memory only. Every text from the daemon is rendered as plain text.
'use strict';

const MAX_TEXT = 300000;
const MAX_EVENT_LINES = 160;
const MAX_HISTORY_MESSAGES = 1900;

const page = {
  token: null,
  instance: null,
  generation: 0,
  status: null,
  sessions: [],
  session: null,
  run: null,
  cursor: 0,
  stream: null,
  catalog: null,
  bubbles: new Map(),
  tools: new Map(),
  approvals: new Map(),
  //! Reasoning bubbles by {item, part}.
  reasoning: new Map(),
  //! Recovery cards by run id: {card, recovery}.
  recoveries: new Map(),
  //! The development control service's token, when it answered.
  control: null,
};

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  const element = $(id);
  if (element) element.textContent = String(text ?? '');
}

function clip(text, keepEnd = false) {
  const value = String(text ?? '');
  if (value.length <= MAX_TEXT) return value;
  return keepEnd ? value.slice(value.length - MAX_TEXT) : value.slice(0, MAX_TEXT);
}

function notice(text) {
  setText('notice', text);
}

function eventLine(text) {
  const list = $('events');
  if (!list) return;
  const line = document.createElement('div');
  line.textContent = String(text);
  list.appendChild(line);
  while (list.childNodes.length > MAX_EVENT_LINES) list.removeChild(list.firstChild);
}

// ---- requests ----------------------------------------------------------------

class ApiError extends Error {
  constructor(code, status) {
    super(code);
    this.code = code;
    this.status = status;
  }
}

async function api(method, path, body, extraHeaders = {}) {
  const headers = { ...extraHeaders };
  if (page.token) headers.Authorization = `Bearer ${page.token}`;
  const init = { method, headers, redirect: 'error', credentials: 'omit', cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  const text = await response.text();
  let value = null;
  try {
    value = text ? JSON.parse(text) : null;
  } catch {
    value = null;
  }
  if (!response.ok) throw new ApiError(value?.error?.code ?? `HTTP ${response.status}`, response.status);
  return value;
}

//! Runs `work` and drops its answer when the page moved on meanwhile.
async function current(work) {
  const asked = { generation: page.generation, instance: page.instance, token: page.token };
  const value = await work();
  if (asked.generation !== page.generation || asked.instance !== page.instance || asked.token !== page.token) {
    throw new ApiError('stale_answer', 0);
  }
  return value;
}

function uuid() {
  return crypto.randomUUID();
}

// ---- connect -----------------------------------------------------------------

async function connect() {
  page.generation += 1;
  await connectControl();
  const answer = await api('POST', '/dev/connect');
  if (page.instance !== answer.connection.instance_id) clearInstance();
  page.token = answer.token;
  page.instance = answer.connection.instance_id;
  setText('host-instance', page.instance);
  setText('status', '已连接');
  $('status')?.classList.add('connected');
  await refreshStatus();
  await loadSessions();
}

function clearInstance() {
  page.sessions = [];
  page.session = null;
  page.run = null;
  page.cursor = 0;
  page.catalog = null;
  page.bubbles.clear();
  page.tools.clear();
  page.approvals.clear();
  page.reasoning.clear();
  page.recoveries.clear();
  historyViewer.clear();
  stopStream();
  for (const id of ['messages', 'events', 'sessions', 'approvals', 'recoveries']) {
    const element = $(id);
    if (element) element.replaceChildren();
  }
}

async function refreshStatus() {
  const status = await current(() => api('GET', '/api/status'));
  page.status = status;
  setText('cwd', status.cwd);
  setText('point-path', status.database_path);
  const choice = $('provider-choice');
  if (choice) {
    choice.replaceChildren();
    for (const provider of status.providers ?? []) {
      const id = typeof provider === 'string' ? provider : provider.id;
      const option = document.createElement('option');
      option.value = id;
      const version = provider.version ? ` ${provider.version}${provider.version_verified === false ? ' (未验证)' : ''}` : '';
      option.textContent = `${id}${version}`;
      choice.appendChild(option);
    }
  }
  setText('provider-diagnostics', JSON.stringify(status.provider_errors ?? {}));
  setText('run-state', status.stopping ? 'stopping' : status.active_run_id ? 'running' : 'idle');
}

// ---- sessions ----------------------------------------------------------------

function invalid() {
  return new ApiError('INVALID_AGENT_RESPONSE', 0);
}

async function loadSessions() {
  let target = '/api/sessions';
  let through = null;
  let previous = -1;
  const sessions = [];
  for (;;) {
    const pageAnswer = await current(() => api('GET', target));
    if (!Array.isArray(pageAnswer?.sessions)) throw invalid();
    if (!Number.isSafeInteger(pageAnswer.through) || pageAnswer.through < 0) throw invalid();
    if (through !== null && pageAnswer.through !== through) throw invalid();
    through = pageAnswer.through;
    sessions.push(...pageAnswer.sessions);
    const next = pageAnswer.next_cursor;
    if (next === null || next === undefined) break;
    if (!Number.isSafeInteger(next) || next <= previous || next > through) throw invalid();
    previous = next;
    target = `/api/sessions?after=${next}&through=${through}`;
  }
  if (sessions.length === 0 && page.status?.default_provider) {
    sessions.push(await current(() => api('POST', '/api/sessions', { provider: page.status.default_provider })));
  }
  page.sessions = sessions;
  renderSessions();
  const preferred = preferredSession();
  if (preferred) await selectSession(preferred.id);
}

function storageKey() {
  return `session:${page.status?.database_path ?? ''}:${page.status?.cwd ?? ''}`;
}

function preferredSession() {
  const byId = (id) => page.sessions.find((s) => s.id === id);
  return (
    byId(page.status?.active_session_id) ??
    byId(sessionStorage.getItem(storageKey())) ??
    [...page.sessions].reverse().find((s) => s.last_run_id) ??
    page.sessions.at(-1) ??
    null
  );
}

function renderSessions() {
  const list = $('sessions');
  if (!list) return;
  list.replaceChildren();
  for (const session of page.sessions) {
    const item = document.createElement('button');
    item.type = 'button';
    item.textContent = `${session.title} · ${session.provider}`;
    item.addEventListener('click', () => selectSession(session.id).catch(showError));
    list.appendChild(item);
  }
}

async function selectSession(id) {
  page.generation += 1;
  stopStream();
  page.session = page.sessions.find((s) => s.id === id) ?? (await current(() => api('GET', `/api/sessions/${id}`)));
  sessionStorage.setItem(storageKey(), id);
  setText('session-id', id);
  setText('provider-name', page.session.provider);
  setText('mode', page.session.permission_mode);
  $('messages')?.replaceChildren();
  $('recoveries')?.replaceChildren();
  page.bubbles.clear();
  page.reasoning.clear();
  page.recoveries.clear();
  historyViewer.clear();
  let shown = 0;
  let before = null;
  const pages = [];
  while (shown < MAX_HISTORY_MESSAGES) {
    const history = await current(() => api('GET', `/api/sessions/${id}/history${before === null ? '' : `?before=${before}`}`));
    pages.unshift(history);
    shown += history.messages?.length ?? 0;
    if (history.before === null || history.before === undefined) break;
    before = history.before;
  }
  for (const history of pages) for (const message of history.messages ?? []) addMessage(message.role, message.text ?? message.summary ?? '');
  for (const recovery of pages.at(-1)?.recoveries ?? []) showRecovery(recovery.run_id, recovery);
  setText('history-source', `${shown} messages`);
  historyViewer.refresh().catch(showError);
  if (page.session.last_run_id) await attachRun(page.session.last_run_id);
  refreshCommands().catch(() => {});
}

function addMessage(role, text, key) {
  const list = $('messages');
  if (!list) return null;
  const bubble = document.createElement('div');
  bubble.className = `message ${role}`;
  bubble.textContent = clip(text);
  list.appendChild(bubble);
  if (key) page.bubbles.set(key, bubble);
  return bubble;
}

// ---- runs --------------------------------------------------------------------

function stopStream() {
  if (page.stream) page.stream.abort();
  page.stream = null;
}

async function attachRun(runId) {
  const run = await current(() => api('GET', `/api/runs/${runId}`));
  page.run = run;
  page.cursor = 0;
  setText('run-id', runId);
  setText('run-state', run.status);
  setText('send', !run.terminal ? '停止' : run.continuation?.available ? '继续执行' : '发送');
  const input = await current(() => api('GET', `/api/runs/${runId}/input`));
  setText('input-record', JSON.stringify(input.prepared_input ?? null));
  setText('input-state', input.delivery_state ?? '');
  readEvents(runId, run.terminal).catch((error) => showError(error));
}

async function readEvents(runId, replaying) {
  stopStream();
  const controller = new AbortController();
  page.stream = controller;
  const headers = { Authorization: `Bearer ${page.token}`, Accept: 'text/event-stream', 'Last-Event-ID': String(page.cursor) };
  const response = await fetch(`/api/runs/${runId}/events`, { headers, signal: controller.signal, redirect: 'error', credentials: 'omit', cache: 'no-store' });
  if (!response.ok) throw new ApiError(`HTTP ${response.status}`, response.status);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.search(/\r?\n\r?\n/)) >= 0) {
      const frame = buffer.slice(0, end);
      buffer = buffer.slice(end).replace(/^\r?\n\r?\n/, '');
      if (!handleFrame(runId, frame, replaying)) {
        controller.abort();
        return;
      }
    }
  }
  if (page.run && !page.run.terminal) notice('连接已断开，运行未被取消');
}

//! One server-sent frame; false stops reading.
function handleFrame(runId, frame, replaying) {
  let name = 'message';
  let data = '';
  for (const line of frame.split(/\r?\n/)) {
    if (line.startsWith('event:')) name = line.slice(6).trim();
    else if (line.startsWith('data:')) data += line.slice(5).replace(/^ /, '');
  }
  if (name === 'gap') return fail('replay_gap');
  if (name === 'storage_error') return fail('storage_error');
  if (!data) return true;
  let envelope;
  try {
    envelope = JSON.parse(data);
  } catch {
    return fail('INVALID_AGENT_RESPONSE');
  }
  if (envelope.instance_id !== page.instance || envelope.run_id !== runId) return fail('host_instance_or_run_changed');
  if (envelope.sequence <= page.cursor) return true;
  if (envelope.sequence !== page.cursor + 1) return fail('replay_gap');
  page.cursor = envelope.sequence;
  setText('cursor', page.cursor);
  renderEnvelope(envelope, replaying);
  return true;
}

function fail(code) {
  notice(code);
  eventLine(`error: ${code}`);
  return false;
}

function renderEnvelope(envelope, replaying) {
  const data = envelope.data ?? {};
  if (data.type === 'adapter') {
    // The adapter event's kind is its data's "type".
    const body = data.event?.data ?? {};
    switch (body.type) {
      case 'text_delta': {
        const key = `answer:${body.native_message_id ?? envelope.run_id}`;
        const bubble = page.bubbles.get(key) ?? addMessage('assistant', '', key);
        if (bubble) bubble.textContent = clip(bubble.textContent + (body.text ?? ''));
        break;
      }
      case 'message_snapshot': {
        const key = `answer:${body.native_message_id ?? envelope.run_id}`;
        const bubble = page.bubbles.get(key) ?? addMessage('assistant', '', key);
        if (bubble) bubble.textContent = clip(body.text ?? '');
        break;
      }
      case 'tool_output_delta': {
        const id = body.native_item_id ?? '';
        page.tools.set(id, clip((page.tools.get(id) ?? '') + (body.text ?? ''), true));
        eventLine(`tool ${id}: ${page.tools.get(id).slice(-200)}`);
        break;
      }
      case 'approval_requested':
        if (!replaying) addApproval(envelope.run_id, body);
        break;
      case 'approval_resolved':
      case 'approval_expired':
        removeApproval(body.request_id);
        break;
      case 'reasoning':
        renderReasoning(body);
        break;
      case 'usage':
        setText('usage', JSON.stringify(body));
        break;
      case 'plan_updated':
        setText('plan', JSON.stringify(body));
        break;
      default:
        eventLine(`${body.type ?? 'adapter'}: ${JSON.stringify(body).slice(0, 400)}`);
    }
    return;
  }
  if (data.type === 'recovery_started') showRecovery(envelope.run_id, { status: 'running', reason: data.reason });
  if (data.type === 'recovery_accepted') showRecovery(envelope.run_id, { status: 'accepted' });
  if (data.type === 'recovery_batch') {
    showRecovery(envelope.run_id, { index: data.index, total: data.total, error: data.error ?? null });
  }
  if (['starting', 'stopping', 'recovery_started', 'recovery_accepted', 'context_compaction', 'finished'].includes(data.type)) {
    setText('run-state', data.type);
    if (data.type === 'finished' && page.run) {
      page.run.terminal = true;
      setText('send', '发送');
    }
  }
  eventLine(`${data.type ?? 'event'} #${envelope.sequence}`);
}

function addApproval(runId, body) {
  const list = $('approvals');
  if (!list || !body.request_id) return;
  const card = document.createElement('div');
  const text = document.createElement('span');
  text.textContent = body.summary ?? body.command ?? body.reason ?? body.request_id;
  card.appendChild(text);
  for (const decision of ['accept', 'decline']) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = decision === 'accept' ? '允许' : '拒绝';
    button.addEventListener('click', () =>
      api('POST', `/api/runs/${runId}/approvals/${body.request_id}`, { decision }).catch(showError));
    card.appendChild(button);
  }
  page.approvals.set(body.request_id, card);
  list.appendChild(card);
  setText('approval-count', page.approvals.size);
}

function removeApproval(requestId) {
  page.approvals.get(requestId)?.remove();
  page.approvals.delete(requestId);
  setText('approval-count', page.approvals.size);
}

// ---- actions -----------------------------------------------------------------

async function send() {
  if (!page.session) return;
  if (page.run && !page.run.terminal) {
    await stop();
    return;
  }
  if (!historyViewer.canSend()) {
    notice('正在查看非当前分支，不能发送');
    return;
  }
  const prompt = $('prompt')?.value ?? '';
  if (prompt.trim() === '/help') {
    await refreshCommands();
    return;
  }
  if (prompt.trim() === '' && page.run?.terminal && page.run?.continuation?.available) {
    const answer = await api('POST', `/api/sessions/${page.session.id}/continue`, { expected_revision: page.session.provider_revision });
    await attachRun(answer.run_id);
    return;
  }
  const answer = await api('POST', `/api/sessions/${page.session.id}/runs`, {
    prompt,
    request_id: uuid(),
    expected_revision: page.session.provider_revision,
  });
  addMessage('user', prompt);
  await attachRun(answer.run_id);
}

async function stop() {
  if (page.run && !page.run.terminal) await api('POST', `/api/runs/${page.run.id}/cancel`);
}

async function refreshCommands() {
  if (!page.session) return;
  const asked = page.session.provider_revision;
  const answer = await current(() => api('GET', `/api/sessions/${page.session.id}/commands`));
  if (answer.provider_revision !== asked) return;
  page.catalog = answer.catalog;
  const choice = $('command-choice');
  if (choice) {
    choice.replaceChildren();
    for (const command of answer.catalog.commands) {
      const option = document.createElement('option');
      option.value = command.name;
      option.textContent = `/${command.name} · ${command.description}`;
      choice.appendChild(option);
    }
  }
  setText('command-notes', answer.catalog.notes.join('\n'));
}

async function refreshModels() {
  if (!page.session) return;
  const provider = page.session.provider;
  const answer = await current(() => api('GET', `/api/providers/${provider}/models?refresh=true&session_id=${page.session.id}`));
  const choice = $('model-choice');
  if (!choice) return;
  choice.replaceChildren();
  for (const model of answer.models ?? []) {
    const option = document.createElement('option');
    option.value = model.id ?? model.model ?? '';
    option.textContent = option.value;
    choice.appendChild(option);
  }
  setText('model-status', answer.status ?? '');
}

async function chooseModel() {
  if (!page.session) return;
  const model = $('model-choice')?.value ?? '';
  page.session = await api('POST', `/api/sessions/${page.session.id}/model`, { model, expected_revision: page.session.provider_revision });
}

async function testProvider() {
  const provider = $('provider-choice')?.value;
  if (!provider) return;
  const model = $('model-choice')?.value || undefined;
  const result = await api('POST', `/api/providers/${provider}/test`, model ? { model } : {});
  setText('test-result', result.ok ? `可用 ${result.elapsed_ms} ms` : `不可用 ${result.error?.code ?? 'provider_failed'}`);
}

async function newSession() {
  const provider = $('provider-choice')?.value || page.status?.default_provider;
  const created = await api('POST', '/api/sessions', { provider });
  page.sessions.push(created);
  renderSessions();
  await selectSession(created.id);
}

// ---- reasoning, recoveries and the control service ---------------------------

//! One reasoning part: its bubble, kept per native item id and part.
function renderReasoning(body) {
  const item = body.native_item_id ?? '';
  const part = body.part ?? '';
  if (body.phase === 'completed') {
    for (const [key, bubble] of page.reasoning) {
      if (key.item === item && (part === '*' || key.part === part)) bubble.classList.add('done');
    }
    return;
  }
  let entry = [...page.reasoning.keys()].find((key) => key.item === item && key.part === part);
  if (!entry) {
    entry = { item, part };
    const bubble = addMessage('reasoning', '');
    if (!bubble) return;
    page.reasoning.set(entry, bubble);
  }
  const bubble = page.reasoning.get(entry);
  bubble.textContent = clip(body.phase === 'snapshot' ? body.text ?? '' : bubble.textContent + (body.text ?? ''));
}

//! The recovery card of `runId`, made on first use, with `fields` merged in.
function showRecovery(runId, fields) {
  const list = $('recoveries');
  if (!list || !runId) return;
  const recovery = { ...(page.recoveries.get(runId)?.recovery ?? { run_id: runId }), ...fields };
  let card = page.recoveries.get(runId)?.card;
  if (!card) {
    card = document.createElement('div');
    card.className = 'recovery';
    list.appendChild(card);
  }
  page.recoveries.set(runId, { card, recovery });
  const text = document.createElement('span');
  const progress = recovery.total ? ` ${recovery.index}/${recovery.total}` : '';
  const error = recovery.error?.code ?? (typeof recovery.error === 'string' ? recovery.error : '');
  text.textContent = `恢复 ${recovery.status ?? ''}${progress} · ${recovery.reason ?? ''}${error ? ` · ${error}` : ''}`;
  card.replaceChildren(text);
  if (recovery.status === 'failed' || recovery.status === 'interrupted') {
    const retry = document.createElement('button');
    retry.type = 'button';
    retry.textContent = '重试';
    retry.addEventListener('click', () => retryRecovery(runId).catch(showError));
    card.appendChild(retry);
  }
}

//! Sends the recovered run's original prompt again as a retry of it.
async function retryRecovery(runId) {
  if (!page.session) return;
  const input = await current(() => api('GET', `/api/runs/${runId}/input`));
  const prompt = input?.original_input?.prepared_input?.prompt;
  if (typeof prompt !== 'string') throw new ApiError('INVALID_AGENT_RESPONSE', 0);
  const answer = await api('POST', `/api/sessions/${page.session.id}/runs`, {
    prompt,
    request_id: uuid(),
    expected_revision: page.session.provider_revision,
    retry_of: runId,
  });
  await attachRun(answer.run_id);
}

//! A call to the optional development control service, with its own token.
async function control(method, action, body) {
  if (!page.control) throw new ApiError('control_unavailable', 0);
  const headers = { Authorization: `Bearer ${page.control.token}` };
  const init = { method, headers, redirect: 'error', credentials: 'omit', cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(`/dev/control/${action}`, init);
  let value = null;
  try {
    value = JSON.parse(await response.text());
  } catch {
    value = null;
  }
  if (!response.ok) throw new ApiError(value?.error?.code ?? `HTTP ${response.status}`, response.status);
  return value;
}

async function connectControl() {
  page.control = null;
  let response;
  try {
    response = await fetch('/dev/control/connect', { method: 'POST', redirect: 'error', credentials: 'omit', cache: 'no-store' });
  } catch {
    return;
  }
  // A 404: this daemon alone, without the service; the page works without it.
  if (response.status === 404) return;
  const answer = response.ok ? await response.json().catch(() => null) : null;
  if (typeof answer?.token !== 'string') {
    eventLine(`control service: HTTP ${response.status}`);
    return;
  }
  page.control = { token: answer.token };
  const status = await control('GET', 'status').catch(() => null);
  if (status) setText('siteward-ws-status', status.state ?? JSON.stringify(status));
}

async function hostControl(action) {
  const answer = await control('POST', action);
  setText('siteward-ws-status', answer?.state ?? action);
}

async function refreshSitewardWorkspaces() {
  const answer = await control('GET', 'siteward-wss');
  const choice = $('siteward-wss');
  if (!choice) return;
  choice.replaceChildren();
  for (const workspace of answer?.workspaces ?? []) {
    const option = document.createElement('option');
    option.value = workspace.id ?? '';
    option.textContent = workspace.name ?? workspace.path ?? option.value;
    choice.appendChild(option);
  }
  setText('siteward-ws-status', `${choice.childNodes.length} 个工作区`);
}

async function bindSitewardWorkspace() {
  const workspaceId = $('siteward-wss')?.value;
  if (!workspaceId) return;
  await control('POST', 'bind-workspace', { workspace_id: workspaceId });
  setText('siteward-ws-status', '已绑定');
  await loadSessions();
}

// ---- the history viewer --------------------------------------------------------

const MAX_SEARCH = 256;
const SEARCH_DELAY_MS = 200;

//! Turns, one turn's messages, the search, forks, the index rebuild and the
//! storage figures of the selected session, in nodes of its own below the
//! message list. While it shows a branch other than the active one, the
//! page does not send.
const historyViewer = (() => {
  const state = { list: null, branch: null, search: 0, timer: null };
  let root = null;
  const part = {};

  function build() {
    if (root) return root;
    const anchor = $('history-source');
    if (!anchor?.parentNode) return null;
    root = document.createElement('div');
    root.className = 'agent-history';
    const side = document.createElement('div');
    const searchRow = document.createElement('div');
    searchRow.className = 'history-search';
    part.query = document.createElement('input');
    part.query.type = 'search';
    part.query.placeholder = '搜索历史';
    part.query.addEventListener('input', () => scheduleSearch());
    part.branches = document.createElement('select');
    part.branches.addEventListener('change', () => showBranch(part.branches.value).catch(showError));
    searchRow.append(part.query, part.branches);
    part.turns = document.createElement('ul');
    part.turns.className = 'history-turns';
    part.hits = document.createElement('div');
    side.append(searchRow, part.hits, part.turns);
    const detail = document.createElement('div');
    part.messages = document.createElement('div');
    const actions = document.createElement('div');
    actions.className = 'history-search';
    const rebuild = document.createElement('button');
    rebuild.type = 'button';
    rebuild.textContent = '重建索引';
    rebuild.addEventListener('click', () => api('POST', '/api/search/rebuild').then(showStats).catch(showError));
    const stats = document.createElement('button');
    stats.type = 'button';
    stats.textContent = '存储统计';
    stats.addEventListener('click', () => showStats().catch(showError));
    part.stats = document.createElement('div');
    part.stats.className = 'history-stats';
    actions.append(rebuild, stats);
    detail.append(actions, part.stats, part.messages);
    root.append(side, detail);
    anchor.parentNode.appendChild(root);
    return root;
  }

  function clear() {
    state.list = null;
    state.branch = null;
    state.search += 1;
    if (!root) return;
    part.turns.replaceChildren();
    part.hits.replaceChildren();
    part.messages.replaceChildren();
    part.branches.replaceChildren();
    part.stats.textContent = '';
    root.classList.remove('history-blocked');
  }

  async function refresh() {
    if (!build()) return;
    const session = page.session;
    if (!session) {
      clear();
      return;
    }
    const branch = state.branch ? `?branch_id=${encodeURIComponent(state.branch)}` : '';
    const list = await current(() => api('GET', `/api/sessions/${session.id}/turns${branch}`));
    state.list = list;
    state.branch = list.branch_id;
    part.branches.replaceChildren();
    for (const known of list.branches ?? []) {
      const option = document.createElement('option');
      option.value = known.id;
      option.textContent = `${known.id === list.active_branch_id ? '● ' : ''}${known.id}`;
      option.selected = known.id === list.branch_id;
      part.branches.appendChild(option);
    }
    part.turns.replaceChildren();
    for (const turn of list.turns ?? []) {
      const item = document.createElement('li');
      item.className = 'history-turn';
      item.textContent = `${turn.position}. ${turn.preview ?? turn.user_preview ?? ''}`;
      item.addEventListener('click', () => {
        for (const other of part.turns.childNodes) other.classList.remove('history-active');
        item.classList.add('history-active');
        showTurn(turn).catch(showError);
      });
      part.turns.appendChild(item);
    }
    root.classList.toggle('history-blocked', !canSend());
  }

  async function showBranch(branchId) {
    state.branch = branchId;
    await refresh();
  }

  async function showTurn(turn) {
    const session = page.session;
    if (!session) return;
    const branch = encodeURIComponent(state.branch ?? '');
    const detail = await current(() => api('GET', `/api/sessions/${session.id}/turns/${turn.id}?branch_id=${branch}`));
    part.messages.replaceChildren();
    const fork = document.createElement('button');
    fork.type = 'button';
    fork.textContent = '从此轮分叉';
    fork.addEventListener('click', () => forkAt(turn.id).catch(showError));
    part.messages.appendChild(fork);
    for (const message of detail.messages ?? []) {
      const block = document.createElement('div');
      block.className = 'history-message';
      const role = document.createElement('div');
      role.className = 'history-role';
      role.textContent = `${message.role} · ${message.status ?? ''}`;
      const text = document.createElement('div');
      text.textContent = clip(message.content?.text ?? message.preview ?? '');
      block.append(role, text);
      if (message.content_ref) {
        const more = document.createElement('button');
        more.type = 'button';
        more.textContent = '查看全文';
        more.addEventListener('click', () =>
          current(() => api('GET', `/api/sessions/${session.id}/messages/${message.id}/content`))
            .then((full) => {
              text.textContent = clip(full?.content?.text ?? JSON.stringify(full?.content ?? null));
            })
            .catch(showError));
        block.appendChild(more);
      }
      part.messages.appendChild(block);
    }
  }

  async function forkAt(turnId) {
    const session = page.session;
    if (!session || !state.list) return;
    const updated = await api('POST', `/api/sessions/${session.id}/branches`, {
      branch_id: state.branch,
      turn_id: turnId,
      expected_revision: state.list.revision,
    });
    if (updated?.id === session.id) page.session = updated;
    state.branch = null;
    await refresh();
  }

  function scheduleSearch() {
    clearTimeout(state.timer);
    state.search += 1;
    const asked = state.search;
    state.timer = setTimeout(() => search(asked).catch(showError), SEARCH_DELAY_MS);
  }

  async function search(asked) {
    const session = page.session;
    const query = part.query.value;
    part.hits.replaceChildren();
    if (!session || query === '') return;
    if (Array.from(query).length > MAX_SEARCH) {
      part.hits.textContent = `最多 ${MAX_SEARCH} 个字符`;
      return;
    }
    const target = `/api/search?scope=conversation&session_id=${encodeURIComponent(session.id)}&q=${encodeURIComponent(query)}`;
    const answer = await current(() => api('GET', target));
    // A newer keystroke asked again meanwhile: this answer is stale.
    if (asked !== state.search) return;
    for (const result of answer?.results ?? []) part.hits.appendChild(hitNode(result));
  }

  //! A search hit with its match marked, positions counted in Unicode
  //! scalar values from the snippet's start.
  function hitNode(result) {
    const node = document.createElement('div');
    node.className = 'history-hit';
    const scalars = Array.from(String(result.snippet ?? result.preview ?? ''));
    const offset = Number.isSafeInteger(result.content_start) ? result.content_start : 0;
    const start = Math.max(0, Math.min(scalars.length, (result.match_start ?? offset) - offset));
    const end = Math.max(start, Math.min(scalars.length, (result.match_end ?? offset) - offset));
    const mark = document.createElement('mark');
    mark.textContent = scalars.slice(start, end).join('');
    node.append(scalars.slice(0, start).join(''), mark, scalars.slice(end).join(''));
    node.addEventListener('click', () => {
      state.branch = result.branch_id ?? null;
      refresh()
        .then(() => result.turn_id && showTurn({ id: result.turn_id }))
        .catch(showError);
    });
    return node;
  }

  async function showStats() {
    if (!build()) return;
    const stats = await current(() => api('GET', '/api/storage/stats'));
    part.stats.textContent = JSON.stringify(stats);
  }

  //! False while a branch other than the session's active one is shown.
  function canSend() {
    const list = state.list;
    return !list || !list.branch_id || list.branch_id === list.active_branch_id;
  }

  return { refresh, canSend, clear, hitNode };
})();
globalThis.agentHistory = { refresh: historyViewer.refresh, canSend: historyViewer.canSend };

function showError(error) {
  if (error?.code === 'stale_answer') return;
  notice(error?.code ?? error?.message ?? String(error));
}

function on(id, handler) {
  $(id)?.addEventListener('click', () => Promise.resolve().then(handler).catch(showError));
}

on('connect', connect);
on('send', send);
on('host-start', () => hostControl('start'));
on('host-stop', () => hostControl('stop'));
on('refresh-siteward-wss', refreshSitewardWorkspaces);
on('bind-siteward-ws', bindSitewardWorkspace);
on('refresh-commands', refreshCommands);
on('refresh-models', refreshModels);
on('test-provider', testProvider);
on('new-session', newSession);
on('new-recovery-test', () => api('POST', '/api/dev/recovery-sessions', {}).then(loadSessions));
on('simulate-missing', () => page.session && api('POST', `/api/dev/sessions/${page.session.id}/simulate-missing`, {}));
on('switch-provider', () => {
  // A selected session keeps its provider here.
  if (page.session) setText('switch-hint', '已选择会话时不切换 Provider');
});
$('model-choice')?.addEventListener('change', () => chooseModel().catch(showError));
setInterval(() => {
  if (!page.token) return;
  current(() => api('GET', '/api/status'))
    .then((status) => {
      const compactions = status.context_compactions?.[page.session?.id];
      if (compactions !== undefined) eventLine(`context_compaction: ${JSON.stringify(compactions)}`);
    })
    .catch(() => {});
}, 1500);
)PAGESCRIPT";

constexpr std::string_view kPageDocument = R"PAGEDOC(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>智能体开发测试页</title>
<link rel="stylesheet" href="/style.css">
<link rel="stylesheet" href="/history.css">
<script type="module" src="/app.js"></script>
</head>
<body>
<header>
  <h1>智能体开发测试页</h1>
  <span id="status" class="dot">未连接</span>
  <button id="connect" type="button">连接</button>
  <button id="host-start" type="button">启动服务</button>
  <button id="host-stop" type="button">停止服务</button>
</header>
<main>
  <div class="conversation">
    <section class="card">
      <h2>运行环境</h2>
      <p>工作目录：<span id="cwd"></span>　运行模式：<span id="mode"></span></p>
      <div class="row">
        <label>IDE 工作区 <select id="siteward-wss"></select></label>
        <button id="refresh-siteward-wss" type="button">刷新</button>
        <button id="bind-siteward-ws" type="button">绑定并新建会话</button>
        <span id="siteward-ws-status"></span>
      </div>
      <div id="provider-diagnostics"></div>
    </section>
    <section class="card">
      <h2>会话</h2>
      <div class="row">
        <label>提供方 <select id="provider-choice"></select></label>
        <span id="provider-name"></span>
        <label>模型 <select id="model-choice"></select></label>
        <button id="refresh-models" type="button">刷新模型</button>
        <span id="model-status"></span>
        <button id="test-provider" type="button">测试提供方</button>
        <span id="test-result"></span>
      </div>
      <div class="row">
        <label>会话 <select id="sessions"></select></label>
        <button id="new-session" type="button">新建会话</button>
        <button id="switch-provider" type="button">切换提供方</button>
        <span id="switch-hint"></span>
      </div>
      <div class="row">
        <button id="new-recovery-test" type="button">创建恢复测试会话</button>
        <button id="simulate-missing" type="button">模拟原生会话丢失</button>
        <span class="note">只影响专用测试会话的本地绑定。</span>
      </div>
      <div id="capabilities"></div>
    </section>
    <section class="card">
      <h2>消息</h2>
      <button id="older" type="button">更早的消息</button>
      <div id="messages" class="messages"></div>
      <div id="recoveries"></div>
      <div id="history-source"></div>
    </section>
    <section class="card" id="composer">
      <div class="row">
        <label>命令 <select id="command-choice"></select></label>
        <button id="refresh-commands" type="button">刷新命令</button>
        <span id="command-notes"></span>
      </div>
      <textarea id="prompt" maxlength="8192" rows="5" placeholder="输入提示词（最多 8192 个字符）"></textarea>
      <button id="send" type="button" class="primary">发送</button>
    </section>
  </div>
  <aside>
    <div>
      <h2>运行状态</h2>
      <p>实例：<span id="host-instance"></span></p>
      <p>会话：<span id="session-id"></span></p>
      <p>运行：<span id="run-id"></span></p>
      <p>状态：<span id="run-state"></span></p>
      <p>存储游标：<span id="point-cursor"></span></p>
      <p>事件游标：<span id="cursor"></span></p>
      <p>数据库：<span id="point-path"></span></p>
      <div id="notice"></div>
    </div>
    <div>
      <h2>待处理审批 <span id="approval-count">0</span></h2>
      <div id="approvals"></div>
    </div>
    <div>
      <h2>本轮输入记录</h2>
      <p id="input-state"></p>
      <pre id="input-record"></pre>
    </div>
    <div>
      <h2>用量与计划</h2>
      <div id="usage"></div>
      <div id="plan"></div>
    </div>
    <div>
      <h2>事件流（最近 160 条）</h2>
      <ol id="events"></ol>
    </div>
  </aside>
</main>
</body>
</html>
)PAGEDOC";

constexpr std::string_view kHistoryStyle = R"HISTORYSTYLE(.agent-history {
  display: grid;
  grid-template-columns: 240px minmax(0, 1fr);
  gap: 12px;
  border: 1px solid var(--line, #e2e5ee);
  border-radius: 12px;
  padding: 12px;
  background: #fff;
}
.history-turns { max-height: 560px; overflow-y: auto; margin: 0; padding: 0; list-style: none; }
.history-turn { padding: 6px 8px; border-radius: 8px; cursor: pointer; }
.history-turn:hover { background: #f4f5f9; }
.history-turn.history-active { background: #ebeafb; color: var(--accent, #5149c9); }
.history-message { white-space: pre-wrap; word-break: break-word; margin: 8px 0; }
.history-role { color: var(--muted, #778198); font-size: 12px; }
.history-search { display: flex; gap: 8px; margin-bottom: 8px; }
.history-search input { flex: 1; }
.history-hit mark { background: #fff1b8; }
.history-branch { color: var(--muted, #778198); font-size: 12px; }
.history-stats { font-size: 12px; color: var(--muted, #778198); }
.history-blocked { opacity: 0.6; }
)HISTORYSTYLE";

constexpr std::string_view kPageStyle = R"PAGESTYLE(:root {
  --line: #e2e5ee;
  --accent: #5149c9;
  --muted: #778198;
}
* { box-sizing: border-box; }
body {
  margin: 0;
  background: #f4f5f9;
  color: #283449;
  font: 14px/1.6 -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif;
}
header, main { max-width: 1400px; margin: 0 auto; padding: 12px 20px; }
header { display: flex; align-items: center; gap: 12px; }
main { display: grid; grid-template-columns: minmax(0, 1fr) 340px; gap: 16px; }
.card, section, aside > div {
  background: #fff;
  border: 1px solid var(--line);
  border-radius: 12px;
  padding: 12px 14px;
}
.card.large { border-radius: 14px; }
button {
  border: 1px solid var(--line);
  border-radius: 8px;
  background: #fff;
  color: inherit;
  padding: 4px 12px;
  cursor: pointer;
}
button.primary, #send { background: var(--accent); border-color: var(--accent); color: #fff; }
.muted, #notice, #switch-hint { color: var(--muted); }
.dot { display: inline-block; width: 8px; height: 8px; border-radius: 50%; background: var(--muted); }
.dot.connected { background: #3c9a80; }
#messages { min-height: 240px; max-height: 560px; overflow-y: auto; display: flex; flex-direction: column; gap: 8px; }
.message { white-space: pre-wrap; word-break: break-word; border-radius: 12px; padding: 8px 12px; background: #f7f8fb; }
.message.user { align-self: flex-end; background: #ecebfb; }
#events { max-height: 320px; overflow-y: auto; font-family: ui-monospace, Menlo, monospace; font-size: 12px; color: var(--muted); }
#prompt { width: 100%; min-height: 72px; border: 1px solid var(--line); border-radius: 12px; padding: 8px; font: inherit; }
)PAGESTYLE";

asio::awaitable<net::Response> fixed_text(std::string_view text, std::string_view content_type) {
  net::Response response;
  response.status = 200;
  response.headers.set("content-type", std::string(content_type));
  response.body = std::string(text);
  co_return response;
}

//! A handler that answers `text` (a constant of this file) to every request.
net::Handler fixed_text_handler(std::string_view text, std::string_view content_type) {
  return [text, content_type](net::Request&) { return fixed_text(text, content_type); };
}

asio::awaitable<net::Response> dev_connect(std::shared_ptr<AgentHostState const> state, net::Request& request) {
  // The guard has already refused an Origin other than the endpoint; a
  // request without one is not the page's.
  auto const origin = request.headers().find("origin");
  if (!origin || *origin != state->endpoint) co_return api_error(403, "origin_required");
  {
    auto guard = co_await state->gate_state.mutex.lock();
    if (state->gate_state.stopping) co_return api_error(503, "host_stopping");
  }
  bj::object connection;
  connection["endpoint"] = state->endpoint;
  connection["instance_id"] = state->instance_id;
  bj::object body;
  body["connection"] = std::move(connection);
  body["token"] = state->config.token;
  co_return net::json_response(200, body);
}

}  // namespace

std::string_view dev_page_script() { return kPageScript; }
std::string_view dev_page_style() { return kPageStyle; }

std::string_view dev_page_document() { return kPageDocument; }
std::string_view dev_history_style() { return kHistoryStyle; }

net::Handler dev_page_handler() { return fixed_text_handler(kPageDocument, "text/html; charset=utf-8"); }

net::Handler dev_history_css_handler() { return fixed_text_handler(kHistoryStyle, "text/css; charset=utf-8"); }

net::Handler dev_app_js_handler() { return fixed_text_handler(kPageScript, "text/javascript; charset=utf-8"); }

net::Handler dev_style_css_handler() { return fixed_text_handler(kPageStyle, "text/css; charset=utf-8"); }

net::Handler dev_connect_handler(std::shared_ptr<AgentHostState const> state) {
  return [state = std::move(state)](net::Request& request) { return dev_connect(state, request); };
}

}  // namespace agent::host
