// Black-box tests of a conversation over time: the turn list and turn
// detail of real runs (the fake agent program as `claude`), a fork, the
// history search, archive, restore and removal with the scope revocation at
// a stand-in MCP daemon, the archived list, the workspace removal, the
// storage statistics and the index rebuild. Stored rows are read back and
// seeded with sqlite3 (never the full-text table).
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  createSession, json, launch as launchWith, query, request, seed, settleRun, startRun,
} from './lib/crewhall_runs.mjs';
import { stopDaemon } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { until } from './lib/wait.mjs';
import { startScopeServer } from '../fakes/scope_server.mjs';

const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'crewhall-history-')));
const launched = new Set();
after(() => {
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

const keysOf = (object) => Object.keys(object).join(',');
const sortedKeys = (object) => Object.keys(object).sort().join(',');
const body = (res) => JSON.parse(res.body);
const errorCode = (res) => body(res).error.code;

describe('a conversation over time', () => {
  let setup;
  let proc;
  let scopes;
  before(async () => {
    scopes = await startScopeServer();
    setup = fakeAgentSetup(scratch);
    setup.scenario({ turn: 'happy', text: 'the answer' });
    proc = await launchWith(setup, launched, {
      mcp_server: { name: 'ide', url: scopes.mcpUrl },
      mcp_identity_source: { url: scopes.url, token: 'st' },
    });
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
    if (scopes) await scopes.close();
  });

  const run = async (session, prompt) => {
    const res = await startRun(proc, session, { prompt, request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const done = await settleRun(proc, body(res).run_id);
    assert.equal(done.status, 'completed', JSON.stringify(done));
    // Lifecycle changes and forks wait for the run's clean-up to be settled.
    await until(`clean-up of ${done.run_id ?? done.id} settled`, async () => {
      const [row] = await query(setup, `SELECT cleanup_status FROM runs WHERE id='${done.run_id ?? done.id}'`);
      return row?.cleanup_status === 'cleaned';
    }, 30000, 25);
    return done;
  };
  const revokes = () => scopes.log.filter((r) => r.kind === 'revoke');

  test('turns, one turn, a message\'s content, a fork and the search', async () => {
    const session = await createSession(proc);
    const empty = await request(proc, 'GET', `/api/sessions/${session}/turns`);
    assert.equal(empty.status, 200, empty.body);
    const emptyList = body(empty);
    assert.equal(keysOf(emptyList), 'active_branch_id,before,branch_id,branches,revision,session_id,turns');
    assert.deepEqual(emptyList.turns, []);
    assert.equal(emptyList.before, null);
    assert.deepEqual(emptyList.branches.map((b) => [b.id, b.parent_id]), [[session, null]]);

    await run(session, 'first ORBIT_42');
    await run(session, 'second ab');
    const listed = body(await request(proc, 'GET', `/api/sessions/${session}/turns`));
    assert.equal(listed.turns.length, 2);
    const [t1, t2] = listed.turns;
    assert.equal(keysOf(t1), sortedKeys(t1));
    assert.deepEqual([t1.position, t1.kind, t1.status, t1.user_preview, t1.preview], [1, 'user', 'completed', 'first ORBIT_42', 'first ORBIT_42']);
    assert.equal(t1.assistant_preview, 'the answer');
    assert.equal(t2.position, 2);

    const detail = await request(proc, 'GET', `/api/sessions/${session}/turns/${t1.id}`);
    assert.equal(detail.status, 200, detail.body);
    const turn = body(detail);
    assert.equal(keysOf(turn), 'branch_id,event_id,messages,turn_id');
    assert.equal(typeof turn.event_id, 'string');
    assert.ok(Number(turn.event_id) > 0);
    const user = turn.messages.find((m) => m.role === 'user');
    assert.equal(keysOf(user), 'content,content_ref,created_at,id,preview,provider,role,run_id,run_status,status,turn_id');
    const content = await request(proc, 'GET', `/api/sessions/${session}/messages/${user.id}/content`);
    assert.equal(content.status, 200, content.body);
    assert.equal(body(content).content.text, 'first ORBIT_42');

    // Refusals of the reads.
    for (const target of [
      `/api/sessions/nope/turns`,
      `/api/sessions/${session}/turns?branch_id=other`,
      `/api/sessions/${session}/turns/nope`,
      `/api/sessions/nope/messages/${user.id}/content`,
    ]) {
      const res = await request(proc, 'GET', target);
      assert.equal(res.status, 404, `${target}: ${res.body}`);
      assert.equal(errorCode(res), 'history_not_found');
    }
    const badBefore = await request(proc, 'GET', `/api/sessions/${session}/turns?before=x`);
    assert.equal(badBefore.status, 400);
    assert.match(badBefore.body, /^Failed to deserialize query string/);

    // The search before the fork.
    const found = await request(proc, 'GET', `/api/search?scope=conversation&session_id=${session}&q=ORBIT_42`);
    assert.equal(found.status, 200, found.body);
    const answer = body(found);
    assert.equal(keysOf(answer), 'count_kind,engine,index_revision,index_state,next_cursor,omitted_large_blocks,partial,results,scanned');
    assert.equal(answer.engine, 'fts5_trigram');
    assert.equal(answer.count_kind, 'matching_messages');
    const hit = answer.results.find((r) => r.role === 'user');
    assert.ok(hit, found.body);
    assert.equal(keysOf(hit), 'branch_id,content_start,match_end,match_start,message_id,position,preview,revision,role,session_id,session_title,snippet,turn_id');
    assert.deepEqual([hit.content_start, hit.match_start, hit.match_end, hit.position], [6, 6, 14, 1]);
    assert.equal(body(await request(proc, 'GET', `/api/search?scope=global&q=ab`)).engine, 'bounded_substring');
    const titles = body(await request(proc, 'GET', `/api/search?scope=conversation&session_id=${session}&q=`));
    assert.equal(titles.count_kind, 'conversations');
    assert.ok(titles.results.every((r) => r.role === 'title'));
    // A pasted NUL is bad query text, never a storage failure.
    const nuls = ['scope=global&q=abc%00def', `scope=conversation&session_id=${session}&q=abc%00def`, 'scope=global&q=%00%00%00'];
    for (const bad of ['scope=other&q=abc', 'scope=conversation&q=abc', 'scope=workspace&q=abc', `scope=global&q=${'a'.repeat(257)}`, ...nuls]) {
      const res = await request(proc, 'GET', `/api/search?${bad}`);
      assert.equal(res.status, 400, `${bad}: ${res.body}`);
      assert.equal(errorCode(res), 'invalid_search_scope_or_query');
    }

    // The fork at the first turn.
    const forkBody = { branch_id: session, turn_id: t1.id, expected_revision: listed.revision };
    const missing = await request(proc, 'POST', `/api/sessions/${session}/branches`, json({ branch_id: session, turn_id: t1.id }));
    assert.equal(missing.status, 422);
    // The body may be given as the list of its three members, in order.
    const short = await request(proc, 'POST', `/api/sessions/${session}/branches`, json([session, t1.id]));
    assert.equal(short.status, 422, short.body);
    assert.match(short.body, /struct Fork with 3 elements/);
    const forked = await request(proc, 'POST', `/api/sessions/${session}/branches`, json([session, t1.id, listed.revision]));
    assert.equal(forked.status, 200, forked.body);
    const after = body(forked);
    assert.notEqual(after.active_branch_id, session);
    assert.equal(after.provider_revision, listed.revision + 1);
    assert.equal(after.context_reason, 'history_branch');
    const again = await request(proc, 'POST', `/api/sessions/${session}/branches`, json(forkBody));
    assert.equal(again.status, 409);
    assert.equal(errorCode(again), 'session_changed');
    const onFork = body(await request(proc, 'GET', `/api/sessions/${session}/turns`));
    assert.deepEqual(onFork.turns.map((t) => t.id), [t1.id]);
    assert.equal(onFork.revision, listed.revision + 1);
    const onRoot = body(await request(proc, 'GET', `/api/sessions/${session}/turns?branch_id=${session}`));
    assert.equal(onRoot.turns.length, 2);

    // A cursor from before the fork is stale now.
    const stale = await request(proc, 'GET', `/api/search?scope=global&q=ORBIT&index_revision=${answer.index_revision}`);
    assert.equal(stale.status, 409, stale.body);
    assert.equal(errorCode(stale), 'search_changed');
  });

  test('archive, restore and removal, with the scopes revoked after a removal', async () => {
    const session = await createSession(proc);
    await run(session, 'to be removed');
    const [runRow] = await query(setup, `SELECT id FROM runs WHERE session_id='${session}'`);
    const journal = path.join(setup.data, 'agent', 'journals', crypto.createHash('sha256').update(runRow.id).digest('hex'));
    assert.ok(fs.existsSync(journal));
    scopes.log.length = 0;

    const post = (what, value) => request(proc, 'POST', `/api/sessions/${session}/${what}`, value);
    const archived = await post('archive', json({ revision: 0 }));
    assert.equal(archived.status, 200, archived.body);
    assert.equal(archived.body, '{"ok":true}');
    assert.equal((await request(proc, 'GET', `/api/sessions/${session}`)).status, 404);
    const cases = [
      ['stale revision', json({ revision: 0 }), 409, 'session_changed'],
      ['already archived', json({ revision: 1 }), 200, null],
      ['other members ignored', json({ revision: 1, other: 1 }), 200, null],
      ['revision as text', json({ revision: '1' }), 422, null],
      ['no revision', json({}), 422, null],
    ];
    for (const [name, value, status, code] of cases) {
      const res = await post('archive', value);
      assert.equal(res.status, status, `${name}: ${res.body}`);
      if (code) assert.equal(errorCode(res), code, name);
    }
    const [row] = await query(setup, `SELECT lifecycle,lifecycle_revision FROM sessions WHERE id='${session}'`);
    assert.deepEqual(row, { lifecycle: 'archived', lifecycle_revision: 1 });
    const unknown = await request(proc, 'POST', '/api/sessions/nope/archive', json({ revision: 0 }));
    assert.equal(unknown.status, 404);
    assert.equal(errorCode(unknown), 'session_missing');

    const listedArchived = body(await request(proc, 'GET', '/api/archived-sessions'));
    const item = listedArchived.sessions.find((s) => s.id === session);
    assert.equal(keysOf(item), 'archived_at,cwd,group_total,id,lifecycle_revision,projectId,provider,scope,title,workspace_name');
    assert.equal(listedArchived.has_more, false);
    const longQ = await request(proc, 'GET', `/api/archived-sessions?q=${'a'.repeat(1025)}`);
    assert.equal(longQ.status, 400);
    assert.equal(errorCode(longQ), 'invalid_query');
    assert.equal((await request(proc, 'GET', `/api/archived-sessions?q=${'a'.repeat(1024)}`)).status, 200);
    const badSince = await request(proc, 'GET', '/api/archived-sessions?since=abc');
    assert.equal(badSince.status, 400);
    assert.match(badSince.body, /^Failed to deserialize query string/);

    assert.equal((await post('restore', json({ revision: 1 }))).status, 200);
    assert.equal((await post('remove', json({ revision: 2 }))).status, 409);  // active
    assert.equal((await post('archive', json({ revision: 2 }))).status, 200);
    assert.equal(revokes().length, 0, JSON.stringify(scopes.log));

    const removed = await post('remove', json({ revision: 3 }));
    assert.equal(removed.status, 200, removed.body);
    assert.equal(removed.body, '{"ok":true,"pending_file_cleanup":0}');
    for (const table of ['sessions', 'runs', 'messages', 'events', 'turns', 'branches', 'search_documents', 'queued_inputs']) {
      const column = table === 'sessions' ? 'id' : 'session_id';
      const [count] = await query(setup, `SELECT count(*) AS n FROM ${table} WHERE ${column}='${session}'`);
      assert.equal(count.n, 0, table);
    }
    assert.equal(fs.existsSync(journal), false);
    const [pending] = await query(setup, 'SELECT count(*) AS n FROM deleted_files');
    assert.equal(pending.n, 0);
    const [revoke] = revokes();
    assert.ok(revoke, JSON.stringify(scopes.log));
    assert.equal(revoke.authorization, 'Bearer st');
    assert.equal(JSON.stringify(revoke.body), JSON.stringify({ namespace: revoke.body.namespace, projectId: null, sessionId: session }));
    const second = await post('remove', json({ revision: 3 }));
    assert.equal(second.status, 409);
    assert.equal(errorCode(second), 'session_changed_or_unavailable');
  });

  test('the workspace removal archives, pauses and revokes by workspace; a silent scope server only costs time', async () => {
    const now = Date.now();
    // The item in flight ('dispatching', which the queue dispatcher does not
    // take up) is paused by the removal.
    const rows = ['w1a', 'w1b'].map((id, i) => `INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id) VALUES('${id}','p','claude_code','t','/w',${900000 + i},${now},${now},'w1');`);
    await seed(setup, `${rows.join('')}
      INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,status) VALUES('q1','w1a',1,0,'x','d','dispatching'),('q2','w1a',2,0,'x','d','sent');`);
    scopes.log.length = 0;
    const removed = await request(proc, 'POST', '/api/workspaces/w1/sessions/remove');
    assert.equal(removed.status, 200, removed.body);
    assert.equal(removed.body, '{"ok":true,"removed":2,"pending_file_cleanup":0}');
    const inputs = await query(setup, `SELECT id,status,revision FROM queued_inputs WHERE session_id='w1a' ORDER BY id`);
    assert.deepEqual(inputs, [{ id: 'q1', status: 'paused', revision: 1 }, { id: 'q2', status: 'sent', revision: 0 }]);
    const [revoke] = revokes();
    assert.equal(JSON.stringify(revoke.body), JSON.stringify({ namespace: revoke.body.namespace, projectId: 'w1', sessionId: null }));
    assert.equal(body(await request(proc, 'POST', '/api/workspaces/w1/sessions/remove')).removed, 0);

    // The group removal revokes each removed session.
    scopes.log.length = 0;
    const group = await request(proc, 'POST', '/api/archived-sessions/remove-group', json({ projectId: ' w1 ' }));
    assert.equal(group.status, 200, group.body);
    assert.equal(group.body, '{"ok":true,"removed":2,"pending_file_cleanup":0}');
    assert.deepEqual(revokes().map((r) => r.body.sessionId).sort(), ['w1a', 'w1b']);
    const unknownMember = await request(proc, 'POST', '/api/archived-sessions/remove-group', json({ workspace_id: 'w' }));
    assert.equal(unknownMember.status, 422);

    const silent = scopes.answer;
    scopes.answer = (kind, value) => (kind === 'revoke' ? null : silent(kind, value));
    try {
      const started = Date.now();
      const slow = await request(proc, 'POST', '/api/workspaces/w9/sessions/remove');
      assert.equal(slow.status, 200, slow.body);
      assert.ok(Date.now() - started < 15000);
      // The line and the answer come through different pipes.
      await until('the revocation failure line', () => /agent_scope_revoke_failed/.test(proc.stderr));
      assert.match(proc.stderr, /agent_scope_revoke_failed/);
    } finally {
      scopes.answer = silent;
    }
  });

  test('storage statistics and the index rebuild', async () => {
    const stats = await request(proc, 'GET', '/api/storage/stats');
    assert.equal(stats.status, 200, stats.body);
    const value = body(stats);
    assert.equal(keysOf(value), 'content_bytes,content_files,db_bytes,fts,indexed_documents,journal_retention,sqlite_version,storage');
    assert.equal(value.fts, 'fts5/trigram/contentless_delete');
    assert.equal(value.journal_retention, 'retained; no automatic GC');
    assert.equal(value.storage, 'sqlite_metadata_and_owned_content');
    assert.equal(value.db_bytes, fs.statSync(path.join(setup.data, 'agent', 'db', 'agent.sqlite')).size);

    const [before] = await query(setup, "SELECT value FROM history_state WHERE key='index_revision'");
    const rebuilt = await request(proc, 'POST', '/api/search/rebuild');
    assert.equal(rebuilt.status, 200, rebuilt.body);
    assert.equal(body(rebuilt).indexed_documents, value.indexed_documents);
    const [afterRebuild] = await query(setup, "SELECT value FROM history_state WHERE key='index_revision'");
    assert.ok(afterRebuild.value > before.value);
    const found = body(await request(proc, 'GET', '/api/search?scope=global&q=ORBIT_42'));
    assert.ok(found.results.some((r) => r.role === 'user'), JSON.stringify(found));
  });
});
