// The compiled-in skill bundle, checked from outside against the Markdown
// files it is built from: the bodies byte for byte, the order, and the digest
// computed here with Node's own SHA-256 by the length-prefixed rule.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const TOOL = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'skill_bundle_tool');
const DOCUMENT_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/mcp/skill_bundle/documents');

// The bundle's order, written out here rather than read from the build.
const IDS = [
  'miniapp',
  'miniapp.dev',
  'miniapp.init',
  'miniapp.publish',
  'miniapp.references.broker-connection',
  'miniapp.references.capabilities',
  'miniapp.references.cloud-release',
  'miniapp.references.context',
  'miniapp.references.create',
  'miniapp.references.development',
  'miniapp.references.device-preview',
  'miniapp.references.host-interaction',
  'miniapp.references.legacy-runtime',
  'miniapp.references.preconditions',
  'miniapp.references.project-creation',
  'miniapp.references.publish',
  'miniapp.references.release-options',
  'miniapp.references.runtime-connection',
  'miniapp.references.runtime',
  'miniapp.references.test',
  'miniapp.references.workflow',
  'miniapp.references.workspace-tools',
  'miniapp.test',
];

const files = IDS.map((id) => ({ id, body: readFileSync(path.join(DOCUMENT_DIR, `${id}.md`)) }));

function u64be(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
}

function digestOf(documents) {
  const hash = createHash('sha256');
  for (const { id, body } of documents) {
    const idBytes = Buffer.from(id, 'utf8');
    hash.update(u64be(idBytes.length)).update(idBytes).update(u64be(body.length)).update(body);
  }
  return `sha256:${hash.digest('hex')}`;
}

function titleOf(id, body) {
  const lines = body.toString('utf8').split('\n');
  for (let i = 0; i < lines.length; i++) {
    let line = lines[i];
    if (i < lines.length - 1 && line.endsWith('\r')) line = line.slice(0, -1);
    if (line.startsWith('# ')) return line.slice(2);
  }
  return id;
}

function runTool(args = []) {
  return JSON.parse(execFileSync(TOOL, args, { encoding: 'utf8', maxBuffer: 16 << 20 }));
}

describe('skill bundle', () => {
  const bundle = runTool();

  test('carries the 23 files in order, byte for byte, with kinds and titles', () => {
    assert.deepEqual(
      bundle.documents.map((d) => d.id),
      IDS,
    );
    for (const [i, file] of files.entries()) {
      const doc = bundle.documents[i];
      assert.ok(Buffer.from(doc.body, 'utf8').equals(file.body), `${file.id}: body differs from its file`);
      assert.equal(doc.title, titleOf(file.id, file.body), file.id);
      const kind =
        file.id === 'miniapp' ? 'skill' : ['miniapp.init', 'miniapp.dev', 'miniapp.test', 'miniapp.publish'].includes(file.id) ? 'subprocess' : 'reference';
      assert.equal(doc.kind, kind, file.id);
    }
    assert.equal(bundle.documents[0].title, 'miniapp AI workflow');
  });

  test('digest equals an independent computation over the same files', () => {
    const expected = digestOf(files);
    assert.match(expected, /^sha256:[0-9a-f]{64}$/);
    assert.equal(bundle.digest, expected);
    assert.equal(bundle.bundleVersion, '0.1.0');
    // The rule hashes every length: moving one byte across a boundary changes it.
    const shifted = files.map((f) => ({ ...f }));
    shifted[0] = { id: shifted[0].id, body: shifted[0].body.subarray(0, -1) };
    shifted[1] = { id: String.fromCharCode(files[0].body.at(-1)) + files[1].id, body: files[1].body };
    assert.notEqual(digestOf(shifted), expected);
  });

  test('provenance is the routing block of the workflow file and the digest sentence', () => {
    const workflow = files.find((f) => f.id === 'miniapp.references.workflow').body.toString('utf8');
    const lines = workflow.split('\n');
    const open = lines.findIndex((l) => l.trim() === '```workflow-routing');
    const close = lines.findIndex((l, i) => i > open && l.trim() === '```');
    assert.ok(open >= 0 && close > open, 'the workflow file holds the routing block');
    const routing = lines.slice(open + 1, close).join('\n');
    assert.equal(bundle.routing, routing);
    assert.ok(routing.startsWith('# IDE 默认工作流路由\n'));
    assert.equal(
      bundle.provenance,
      `${routing}\n\nIDE skill bundle 0.1.0 digest ${digestOf(files)}. Provenance is re-sent on native session start and resume; document bodies are read on demand.`,
    );
  });

  test('skill tools answer results and exact error texts', () => {
    const cases = [
      { tool: 'ide.skill.read', args: { id: 'nope' }, error: 'Unknown skill document ID: nope' },
      { tool: 'ide.skill.read', args: { id: 5 }, error: 'id is required' },
      { tool: 'ide.skill.resolve', args: { intent: 'Publish' }, error: 'Unknown skill intent' },
      { tool: 'ide.skill.resolve', args: {}, error: 'Unknown skill intent' },
      { tool: 'ide.skill.list', args: {}, error: 'Unknown skill tool: ide.skill.list' },
      {
        tool: 'ide.skill.resolve',
        args: { intent: 'publish' },
        result: { category: 'publish', entryId: 'miniapp', id: 'miniapp.publish', referenceId: 'miniapp.references.publish' },
      },
      {
        tool: 'ide.skill.resolve',
        args: { intent: 'preview' },
        result: { category: 'dev', entryId: 'miniapp', id: 'miniapp.dev', mode: 'debug', referenceId: 'miniapp.references.runtime-connection' },
      },
      {
        tool: 'ide.skill.read',
        args: { id: 'miniapp.test' },
        result: { content: files.at(-1).body.toString('utf8'), id: 'miniapp.test', kind: 'subprocess' },
      },
    ];
    for (const c of cases) {
      const out = runTool(['call', c.tool, JSON.stringify(c.args)]);
      if (c.error) {
        assert.deepEqual(out, { error: c.error }, `${c.tool} ${JSON.stringify(c.args)}`);
      } else {
        assert.deepEqual(out.result, { bundleVersion: '0.1.0', digest: digestOf(files), ...c.result });
        assert.deepEqual(Object.keys(out.result), Object.keys(out.result).sort(), 'members in key order');
      }
    }
  });
});
