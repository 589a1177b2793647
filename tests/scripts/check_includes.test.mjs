// scripts/check-includes on tiny trees: each case writes a rules table and a
// few files into a fresh folder and reads the exit code and the message.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../scripts/check-includes');

// Three folders, lowest first: base <- mid <- top.
const rules = (midMay, baseMay = '') => `# rules
| folder | owns | may include |
|---|---|---|
| \`base\` | the ground | the standard library ${baseMay} |
| \`mid\` | the middle | ${midMay} |
| \`top\` | the program | \`base\`, \`mid\` |
`;

const cases = [
  {
    name: 'an include the rule names passes',
    rules: rules('`base`'),
    files: {'base/a.hpp': '', 'mid/b.cpp': '#include "base/a.hpp"\n#include "mid/b.hpp"\n', 'mid/b.hpp': '',
            'top/main.cpp': '#include "mid/b.hpp"\n#include <vector>\n'},
    code: 0,
    out: /every include within its folder's rule, no cycle/,
  },
  {
    name: 'an include outside the rule fails with file, line and rule',
    rules: rules('`base`'),
    files: {'base/a.hpp': '#pragma once\n#include "top/t.hpp"\n', 'mid/b.hpp': '', 'top/t.hpp': ''},
    code: 1,
    out: /base\/a\.hpp:2: includes "top\/t\.hpp" \(`top`\), outside the rule of `base` \(.*README\.md:4: may include nothing outside itself\)/,
  },
  {
    name: 'two folders that include each other are a cycle even when both rules allow it',
    rules: rules('`base`', ', `mid`'),
    files: {'base/a.hpp': '#include "mid/b.hpp"\n', 'mid/b.hpp': '#include "base/a.hpp"\n'},
    code: 1,
    out: /include cycle between folders base -> mid -> base:\n {2}base -> mid: .*base\/a\.hpp:1 includes "mid\/b\.hpp"\n {2}mid -> base: .*mid\/b\.hpp:1/,
  },
  {
    name: 'a back edge is allowed and left out of the cycle test',
    rules: rules('`base`', ', `mid` (back edge)'),
    files: {'base/a.hpp': '#include "mid/b.hpp"\n', 'mid/b.hpp': '#include "base/a.hpp"\n'},
    code: 0,
    out: /no cycle between folders \(1 back edge\(s\) left\)/,
  },
  {
    name: 'a back edge nothing uses any more must leave the rules',
    rules: rules('`base`', ', `mid` (back edge)'),
    files: {'base/a.hpp': '', 'mid/b.hpp': '#include "base/a.hpp"\n'},
    code: 1,
    out: /`base` no longer includes `mid`; remove that back edge from its rule/,
  },
  {
    name: 'a rule naming an unknown folder is an error of the rules',
    rules: rules('`base`, `nowhere`'),
    files: {'base/a.hpp': ''},
    code: 2,
    out: /`mid` may include `nowhere`, which is neither a folder of the table nor a file/,
  },
];

for (const c of cases) {
  test(c.name, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'check-includes-'));
    try {
      fs.writeFileSync(path.join(dir, 'README.md'), c.rules);
      for (const [name, text] of Object.entries(c.files)) {
        fs.mkdirSync(path.join(dir, path.dirname(name)), {recursive: true});
        fs.writeFileSync(path.join(dir, name), text);
      }
      const run = spawnSync(process.execPath, [script, dir], {encoding: 'utf8'});
      assert.equal(run.status, c.code, run.stdout + run.stderr);
      assert.match(run.stdout + run.stderr, c.out);
    } finally {
      fs.rmSync(dir, {recursive: true, force: true});
    }
  });
}
