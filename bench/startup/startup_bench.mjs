// Paired startup benchmark: the shell against the bare GTK 4 + WebKitGTK program
// (varn-bare-webview), all loading the demo QELO page through the same test network, under one
// Xvfb display, in alternating order, each launch with a fresh profile.
//
//   node bench/startup/startup_bench.mjs [BUILD_DIR] [--rounds N] [--variant NAME=BINARY]...
//                                        [--bare-variant NAME=ARGS]...
//
// Three programs run in every round:
//   shell   the shell's test-network variant of BUILD_DIR
//   fair    the bare program with the page's work: the shell's page script, filled as the shell
//           fills it, and a stand-in bridge whose runtime_assertion the same device agent answers;
//           the page runs the same handshake, which the QELO server must verify for both
//   bare    the plain bare program: no page script, no bridge (the comparison of earlier runs)
// --variant adds a build of the shell to compare (BINARY in a bin/ folder whose ../lib holds its
// web process extension, as in a build tree); --bare-variant adds the fair bare program with
// more arguments (space separated). Each is measured in every round and compared with fair.
//
// Per launch:
//   load     milliseconds from spawning the process to the page's load event (the page reports
//            Date.now() at its load event; same clock as the spawn time)
//   rss      resident memory of the program's own process (the UI process), VmRSS
//   pss      proportional set size of each process of the program's tree: the UI process, the
//            network process, the web process(es) and the sandbox's helpers (bwrap,
//            xdg-dbus-proxy), and their sum, so shared pages are counted once
// Memory is read 1 s after the load, and for the programs that run the handshake 1 s after the
// server verified the device as well, whichever is later.
// Prints every launch, the medians, and the medians of the per-round ratios against fair (the
// two launches of a round ran back to back, so these are less swayed by load that other programs
// put on the machine), then the shell against the plain bare program as before.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as harness from '../../tests/net/harness.mjs';
import { channelUrl, readBuildSettings, startWorld } from '../../tests/qelo/world.mjs';

const k_settle_ms = 1000;
const k_load_timeout_ms = 60000;
const k_roles = ['ui', 'network', 'web', 'sandbox', 'other'];

function parseArgs(argv) {
  const args = { buildDir: 'build', rounds: 9, variants: [], bareVariants: [] };
  const named = (text, flag) => {
    const at = text ? text.indexOf('=') : -1;
    if (at <= 0) throw new Error(`${flag} needs NAME=VALUE`);
    return [text.slice(0, at), text.slice(at + 1)];
  };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--rounds') args.rounds = Number(argv[++i]);
    else if (argv[i] === '--variant') args.variants.push(named(argv[++i], '--variant'));
    else if (argv[i] === '--bare-variant') args.bareVariants.push(named(argv[++i], '--bare-variant'));
    else args.buildDir = argv[i];
  }
  if (!Number.isInteger(args.rounds) || args.rounds < 1) throw new Error('--rounds needs a positive integer');
  return args;
}

function processTable() {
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
  const byParent = processTable();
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

function role(pid, root) {
  if (pid === root) return 'ui';
  let name = '';
  try {
    name = path.basename(fs.readlinkSync(`/proc/${pid}/exe`));
  } catch {
    try {
      name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      return 'other';
    }
  }
  if (name.startsWith('WebKitNetworkPro')) return 'network';
  if (name.startsWith('WebKitWebProces')) return 'web';
  if (name === 'bwrap' || name === 'xdg-dbus-proxy') return 'sandbox';
  return 'other';
}

// MiB of PSS per role, their sum, and the UI process's own RSS.
function memory(pid) {
  const pss = Object.fromEntries(k_roles.map((r) => [r, 0]));
  const counts = Object.fromEntries(k_roles.map((r) => [r, 0]));
  for (const p of tree(pid)) {
    const r = role(p, pid);
    pss[r] += kib(`/proc/${p}/smaps_rollup`, 'Pss') / 1024;
    counts[r] += 1;
  }
  const treeMiB = k_roles.reduce((sum, r) => sum + pss[r], 0);
  return { rssMiB: kib(`/proc/${pid}/status`, 'VmRSS') / 1024, pss, counts, treeMiB };
}

async function launchOnce({ name, command, args, handshake }, { display, world, host }) {
  const profile = harness.freshProfile(display.env, 'varn-bench-');
  const seenLoads = world.qelo.loads.length;
  const seenEvents = world.qelo.events.length;
  const seenRequests = world.agent.requests().length;
  const startedAt = Date.now();
  const program = harness.launchShell(command, { env: profile.env, args });
  try {
    const ended = program.exited.then((exit) => {
      throw new Error(`${name} ended early (${JSON.stringify(exit)}): ${program.stderr()}`);
    });
    const load = await Promise.race([
      world.qelo.waitFor(() => world.qelo.loads.slice(seenLoads).find((l) => l.top && l.host === host), k_load_timeout_ms),
      ended,
    ]);
    // The handshake's outcome as the server recorded it: the device verified, from a request
    // that the agent signed in this launch.
    const runtime = () => world.qelo.events.slice(seenEvents).find((e) => e.kind === 'runtime' && e.host === host);
    if (handshake) {
      const event = await Promise.race([world.qelo.waitFor(runtime, k_load_timeout_ms), ended]);
      if (event.mode !== 'agent-attested' || event.outcome !== 'verified') {
        throw new Error(`${name}: the handshake ended ${JSON.stringify(event)}`);
      }
      if (world.agent.requests().length - seenRequests !== 1) throw new Error(`${name}: the agent signed no request`);
    }
    await harness.sleep(k_settle_ms);
    if (!handshake && runtime()) throw new Error(`${name}: a handshake ran where none should`);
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

// The figures of one launch, by column.
const k_columns = [
  { label: 'load ms', get: (r) => r.loadMs, digits: 0 },
  { label: 'ui', get: (r) => r.pss.ui },
  { label: 'network', get: (r) => r.pss.network },
  { label: 'web', get: (r) => r.pss.web },
  { label: 'sandbox', get: (r) => r.pss.sandbox },
  { label: 'tree pss', get: (r) => r.treeMiB },
  { label: 'ui rss', get: (r) => r.rssMiB },
];
const k_width = 9;
const cell = (value, digits = 1) => value.toFixed(digits).padStart(k_width);
const header = (first) => `  ${first.padEnd(12)}${k_columns.map((c) => c.label.padStart(k_width)).join('')}`;

function launchLine(name, r) {
  const extra = r.pss.other > 0.05 ? `  (other ${r.pss.other.toFixed(1)})` : '';
  const procs = `  [web ${r.counts.web}, sandbox ${r.counts.sandbox}]`;
  return `  ${name.padEnd(12)}${k_columns.map((c) => cell(c.get(r), c.digits ?? 1)).join('')}${procs}${extra}`;
}

async function main() {
  const { buildDir, rounds, variants, bareVariants } = parseArgs(process.argv.slice(2));
  const settings = readBuildSettings(buildDir);
  for (const binary of [settings.shell, settings.bare, ...variants.map(([, b]) => b)]) {
    if (!fs.existsSync(binary)) throw new Error(`missing ${binary}; build it first`);
  }
  const url = channelUrl(settings);
  const host = new URL(url).hostname;
  const bareArgs = [url, '--proxy', `http://127.0.0.1:${settings.proxyPort}`, '--ca', path.join(settings.certDir, 'ca.pem')];
  const fairArgs = [...bareArgs, '--page-script', '--bridge'];
  const programs = [
    { name: 'shell', command: settings.shell, args: [], handshake: true },
    { name: 'fair', command: settings.bare, args: fairArgs, handshake: true },
    { name: 'bare', command: settings.bare, args: bareArgs, handshake: false },
    ...variants.map(([name, binary]) => ({ name, command: binary, args: [], handshake: true })),
    ...bareVariants.map(([name, extra]) => ({
      name,
      command: settings.bare,
      args: [...fairArgs, ...extra.split(' ').filter(Boolean)],
      handshake: true,
    })),
  ];
  const results = Object.fromEntries(programs.map((p) => [p.name, []]));
  const world = await startWorld({ settings });
  const display = await harness.startDisplay();
  const context = { display, world, host };
  try {
    // One launch of each first, not counted: it brings the binaries and libraries into the page cache.
    for (const program of programs) await launchOnce(program, context);
    console.log(header('launch'));
    for (let round = 1; round <= rounds; ++round) {
      // Every other round runs the programs in the opposite order, so that no program always
      // follows the same one.
      const order = round % 2 ? programs : [...programs].reverse();
      console.log(`round ${round} (load ${os.loadavg()[0].toFixed(2)})`);
      for (const program of order) {
        const result = await launchOnce(program, context);
        results[program.name].push(result);
        console.log(launchLine(program.name, result));
      }
    }
  } finally {
    await display.close();
    await world.close();
  }

  console.log(`\nmedians over ${rounds} rounds (${settings.channel} channel, ${os.cpus().length} cores, MiB of PSS per process):`);
  console.log(header(''));
  for (const { name } of programs) {
    console.log(`  ${name.padEnd(12)}${k_columns.map((c) => cell(median(results[name].map(c.get)), c.digits ?? 1)).join('')}`);
  }
  const paired = (name, base, c) => median(results[name].map((r, i) => c.get(r) / c.get(results[base][i])));
  const pairedDiff = (name, base, c) => median(results[name].map((r, i) => c.get(r) - c.get(results[base][i])));
  console.log('\nmedian of the per-round ratios, and of the per-round differences (MiB; load in ms):');
  console.log(header(''));
  const compare = (name, base) => {
    const ratio = k_columns.map((c) => {
      const value = paired(name, base, c);
      return Number.isFinite(value) ? cell(value, 3) : 'n/a'.padStart(k_width);
    });
    console.log(`  ${`${name}/${base}`.padEnd(12)}${ratio.join('')}`);
    const diff = k_columns.map((c) => cell(pairedDiff(name, base, c), c.digits ?? 1));
    console.log(`  ${`${name}-${base}`.padEnd(12)}${diff.join('')}`);
  };
  for (const { name } of programs) if (name !== 'fair' && name !== 'bare') compare(name, 'fair');
  console.log('as before, against the plain bare program:');
  compare('shell', 'bare');
  compare('fair', 'bare');
}

main().catch((error) => {
  console.error(`startup bench: ${error.message}`);
  process.exit(1);
});
