// Paired startup benchmark: the shell against the bare GTK 4 + WebKitGTK program
// (varn-bare-webview), both loading the demo QELO page through the same test network, under one
// Xvfb display, in alternating order, each launch with a fresh profile.
//
//   node bench/startup/startup_bench.mjs [BUILD_DIR] [--rounds N]
//
// Per launch:
//   load     milliseconds from spawning the process to the page's load event (the page reports
//            Date.now() at its load event; same clock as the spawn time)
//   rss      resident memory of the program's own process 1 s after the load (VmRSS)
//   pss      proportional set size of the process and all its descendants (the webview's web and
//            network processes) at the same moment, so shared pages are counted once
// Prints every round, the medians, the ratios of the medians and the medians of the per-round
// ratios (shell/bare).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as harness from '../../tests/net/harness.mjs';
import { channelUrl, readBuildSettings, startWorld } from '../../tests/qelo/world.mjs';

const k_settle_ms = 1000;
const k_load_timeout_ms = 60000;

function parseArgs(argv) {
  const args = { buildDir: 'build', rounds: 7 };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--rounds') args.rounds = Number(argv[++i]);
    else args.buildDir = argv[i];
  }
  if (!Number.isInteger(args.rounds) || args.rounds < 1) throw new Error('--rounds needs a positive integer');
  return args;
}

function children() {
  const byParent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(entry));
    } catch {
      // The process ended while the table was read.
    }
  }
  return byParent;
}

function tree(pid) {
  const byParent = children();
  const all = [];
  const queue = [pid];
  while (queue.length) {
    const next = queue.shift();
    all.push(next);
    queue.push(...(byParent.get(next) || []));
  }
  return all;
}

function kib(file, field) {
  try {
    const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(file, 'utf8'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

function memory(pid) {
  const rss = kib(`/proc/${pid}/status`, 'VmRSS');
  const pss = tree(pid).reduce((sum, p) => sum + kib(`/proc/${p}/smaps_rollup`, 'Pss'), 0);
  return { rssMiB: rss / 1024, pssMiB: pss / 1024 };
}

async function launchOnce({ name, command, args, display, world, host }) {
  const profile = harness.freshProfile(display.env, 'varn-bench-');
  const env = profile.env;
  const seen = world.qelo.loads.length;
  const startedAt = Date.now();
  const program = harness.launchShell(command, { env, args });
  try {
    const load = await Promise.race([
      world.qelo.waitFor(() => world.qelo.loads.slice(seen).find((l) => l.top && l.host === host), k_load_timeout_ms),
      program.exited.then((exit) => {
        throw new Error(`${name} ended early (${JSON.stringify(exit)}): ${program.stderr()}`);
      }),
    ]);
    await harness.sleep(k_settle_ms);
    return { loadMs: load.loadedAt - startedAt, ...memory(program.pid) };
  } finally {
    program.kill();
    await harness.withTimeout(program.exited, 5000, `${name} to stop`).catch(() => program.kill('SIGKILL'));
    profile.close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function main() {
  const { buildDir, rounds } = parseArgs(process.argv.slice(2));
  const settings = readBuildSettings(buildDir);
  for (const binary of [settings.shell, settings.bare]) {
    if (!fs.existsSync(binary)) throw new Error(`missing ${binary}; build it first`);
  }
  const url = channelUrl(settings);
  const host = new URL(url).hostname;
  const world = await startWorld({ settings });
  const display = await harness.startDisplay();
  const programs = {
    shell: { name: 'shell', command: settings.shell, args: [] },
    bare: {
      name: 'bare',
      command: settings.bare,
      args: [url, '--proxy', `http://127.0.0.1:${settings.proxyPort}`, '--ca', path.join(settings.certDir, 'ca.pem')],
    },
  };
  const results = { shell: [], bare: [] };
  try {
    // One launch of each first, not counted: it brings the binaries and libraries into the page cache.
    for (const program of Object.values(programs)) await launchOnce({ ...program, display, world, host });
    for (let round = 1; round <= rounds; ++round) {
      const order = round % 2 ? ['shell', 'bare'] : ['bare', 'shell'];
      const line = [];
      for (const key of order) {
        const result = await launchOnce({ ...programs[key], display, world, host });
        results[key].push(result);
        line.push(`${key} ${result.loadMs} ms, rss ${result.rssMiB.toFixed(1)} MiB, pss ${result.pssMiB.toFixed(1)} MiB`);
      }
      console.log(`round ${round}: ${line.join(' | ')}`);
    }
  } finally {
    await display.close();
    await world.close();
  }
  const summary = {};
  for (const key of ['shell', 'bare']) {
    summary[key] = {
      loadMs: median(results[key].map((r) => r.loadMs)),
      rssMiB: median(results[key].map((r) => r.rssMiB)),
      pssMiB: median(results[key].map((r) => r.pssMiB)),
    };
  }
  console.log(`\nmedians over ${rounds} rounds (${settings.channel} channel, ${os.cpus().length} cores):`);
  console.log('            load to page   own rss     tree pss');
  for (const key of ['shell', 'bare']) {
    const s = summary[key];
    console.log(`  ${key.padEnd(8)}  ${String(s.loadMs).padStart(8)} ms  ${s.rssMiB.toFixed(1).padStart(7)} MiB  ${s.pssMiB.toFixed(1).padStart(7)} MiB`);
  }
  const ratio = (field) => (summary.shell[field] / summary.bare[field]).toFixed(2);
  console.log(`  shell/bare  ${ratio('loadMs').padStart(8)}     ${ratio('rssMiB').padStart(7)}      ${ratio('pssMiB').padStart(7)}`);
  // The two launches of a round ran back to back, so the median of the per-round ratios is less
  // swayed by load that other programs put on the machine than the ratio of the medians.
  const paired = (field) => median(results.shell.map((r, i) => r[field] / results.bare[i][field])).toFixed(2);
  console.log(`  paired      ${paired('loadMs').padStart(8)}     ${paired('rssMiB').padStart(7)}      ${paired('pssMiB').padStart(7)}   (median of per-round ratios)`);
}

main().catch((error) => {
  console.error(`startup bench: ${error.message}`);
  process.exit(1);
});
