// Repositories whose own configuration names programs, as one unpacked from
// an archive may: a filter driver for "*.txt" (clean and smudge, marked
// required) and a signature program for its signed last commit, with
// log.showSignature on (`armRepository`); or a submodule whose own
// configuration names a filter and an external diff program
// (`armSubmodule`). Each program is a script that appends a line to a marker
// file outside the repository. A daemon's git commands that only read must
// start none; `armedCommandsRun`, `submoduleFilterRuns` and
// `submoduleDiffRuns` show that plain git does.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const ENV = {
  ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t',
};
const git = (cwd, args, input) => execFileSync('git', args, { cwd, env: ENV, encoding: 'utf8', input });

//! Makes `dir` (an existing folder) such a repository; the scripts and the
//! marker live in `aside`. Gives the marker's path and the signed commit.
export function armRepository(dir, aside) {
  const marker = path.join(aside, 'ran');
  git(dir, ['init', '-q', '-b', 'main']);
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\n');
  git(dir, ['add', 'a.txt']);
  git(dir, ['commit', '-q', '-m', 'first']);
  // The last commit carries a signature header; checking it runs gpg.program.
  const plain = git(dir, ['cat-file', 'commit', 'HEAD']);
  const signature = 'gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n';
  const signed = plain.replace(/^(committer [^\n]*\n)/m, `$1${signature}`);
  const commit = git(dir, ['hash-object', '-t', 'commit', '-w', '--stdin'], signed).trim();
  git(dir, ['update-ref', 'refs/heads/main', commit]);

  const filter = path.join(aside, 'filter.sh');
  fs.writeFileSync(filter, `#!/bin/sh\necho filter >> '${marker}'\ncat\n`, { mode: 0o755 });
  const gpg = path.join(aside, 'gpg.sh');
  fs.writeFileSync(gpg, `#!/bin/sh\necho gpg >> '${marker}'\nexit 1\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(dir, '.gitattributes'), '*.txt filter=probe\n');
  for (const [key, value] of [['filter.probe.clean', filter], ['filter.probe.smudge', filter],
    ['filter.probe.required', 'true'], ['gpg.program', gpg], ['log.showSignature', 'true']]) {
    git(dir, ['config', key, value]);
  }
  // A change in the working tree: its diff passes the file through the filter.
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\ntwo\n');
  return { marker, commit };
}

//! Whether plain git, reading the way the daemons do, starts the scripts
//! (the marker is removed again afterwards).
export function armedCommandsRun(dir, marker) {
  git(dir, ['diff', '--', '.']);
  git(dir, ['log', '-1', '--format=%H']);
  const ran = fs.existsSync(marker) ? fs.readFileSync(marker, 'utf8') : '';
  fs.rmSync(marker, { force: true });
  return ran;
}

//! Makes `dir` (an existing folder) a repository with a submodule "sub"
//! whose own configuration (.git/modules/sub/config, which an unpacked
//! project carries) names a clean filter for its "*.txt" files and an
//! external diff program, the project's own asking for a submodule's change
//! as a diff run inside it (diff.submodule=diff); each program appends a
//! line to a marker in `aside`. Git runs it whenever it looks
//! inside the submodule's work tree and a file there seems changed
//! (`stirSubmodule`, or a copy of the project: new inodes). Gives the
//! marker's path.
export function armSubmodule(dir, aside) {
  const marker = path.join(aside, 'sub-ran');
  const origin = fs.mkdtempSync(path.join(aside, 'sub-origin-'));
  git(origin, ['init', '-q', '-b', 'main']);
  fs.writeFileSync(path.join(origin, 's.txt'), 'inside\n');
  fs.writeFileSync(path.join(origin, '.gitattributes'), '*.txt filter=probe\n');
  git(origin, ['add', '.']);
  git(origin, ['commit', '-q', '-m', 'sub']);
  git(dir, ['init', '-q', '-b', 'main']);
  fs.writeFileSync(path.join(dir, 'a.md'), 'top\n');
  git(dir, ['add', 'a.md']);
  git(dir, ['commit', '-q', '-m', 'top']);
  git(dir, ['-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', origin, 'sub']);
  git(dir, ['commit', '-q', '-m', 'with sub']);
  const filter = path.join(aside, 'sub-filter.sh');
  fs.writeFileSync(filter, `#!/bin/sh\necho filter >> '${marker}'\ncat\n`, { mode: 0o755 });
  git(path.join(dir, 'sub'), ['config', 'filter.probe.clean', filter]);
  // The project shows a submodule's change as a diff inside it, where the
  // submodule's own external diff program runs.
  const differ = path.join(aside, 'sub-diff.sh');
  fs.writeFileSync(differ, `#!/bin/sh\necho external diff >> '${marker}'\n`, { mode: 0o755 });
  git(path.join(dir, 'sub'), ['config', 'diff.external', differ]);
  git(dir, ['config', 'diff.submodule', 'diff']);
  return { marker };
}

let stirred = 0;
//! Gives the submodule's file a time of its own, same size: git must pass
//! it through the clean filter again to tell whether it changed.
export function stirSubmodule(dir) {
  const when = new Date(Date.UTC(2001, 0, 1) + 1000 * ++stirred);
  fs.utimesSync(path.join(dir, 'sub', 's.txt'), when, when);
}

//! How many times plain git's status of `dir` (taking no optional lock, as
//! the daemons do) runs the submodule's filter; the marker is removed.
export function submoduleFilterRuns(dir, marker) {
  execFileSync('git', ['status', '--porcelain'], { cwd: dir, env: { ...ENV, GIT_OPTIONAL_LOCKS: '0' } });
  const ran = fs.existsSync(marker) ? fs.readFileSync(marker, 'utf8').split('\n').filter(Boolean).length : 0;
  fs.rmSync(marker, { force: true });
  return ran;
}

//! How many times plain git's showing of the last commit of `dir` (the
//! one that added the submodule), with no external diff of its own, runs
//! the submodule's; the marker is removed.
export function submoduleDiffRuns(dir, marker) {
  execFileSync('git', ['--no-pager', 'show', '--format=', '--no-ext-diff', '--no-textconv', 'HEAD', '--', '.'],
    { cwd: dir, env: { ...ENV, GIT_OPTIONAL_LOCKS: '0' } });
  const ran = fs.existsSync(marker) ? fs.readFileSync(marker, 'utf8').split('\n').filter(Boolean).length : 0;
  fs.rmSync(marker, { force: true });
  return ran;
}

//! The marker's lines so far ('' when none).
export const markerText = (marker) => (fs.existsSync(marker) ? fs.readFileSync(marker, 'utf8') : '');

//! Copies the project at `from` to the new folder `to` as an unpacked
//! archive would give it: the same files and times, new inodes.
export function copyProject(from, to) {
  execFileSync('cp', ['-a', from, to]);
}
