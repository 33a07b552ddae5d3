// Paired startup benchmark: the shell against the bare GTK 4 + WebKitGTK program
// (varn-bare-webview), all loading the demo QELO page through the same test network, under one
// Xvfb display, in alternating order, each launch with a fresh profile.
//
//   node bench/startup/startup_bench.mjs [BUILD_DIR] [--rounds N] [--variant NAME=BINARY]...
//                                        [--bare-variant NAME=ARGS]...
//
// Three programs run in every round:
//   shell   the shell's test-network variant of BUILD_DIR
//   fair    the bare program doing the shell's page work in the shell's window: the shell's page
//           script, filled as the shell fills it, a stand-in bridge whose runtime_assertion the
//           same device agent answers, and a maximized window; the page runs the same handshake,
//           which the QELO server must verify for both
//   bare    the plain bare program: no page script, no bridge, a 1280 x 820 window (the
//           comparison of earlier runs)
// --variant adds another build of the shell (BINARY in a bin/ folder whose ../lib holds its web
// process extension, as in a build tree); --bare-variant adds the bare program with more
// arguments (space separated) after the plain one's. Each runs in every round and is compared
// with fair; their handshake is waited for when they run one, and its outcome shown.
//
// Per launch:
//   load     milliseconds from spawning the process to the page's load event (the page reports
//            Date.now() at its load event; same clock as the spawn time)
//   ui, network, web, sandbox
//            proportional set size of each process of the program's tree: the UI process, the
//            network process, the web process(es) and the sandbox's helpers (bwrap,
//            xdg-dbus-proxy); a page that several processes map is split between them
//   tree pss their sum, each page of the tree counted once
//   pages    the tree's resident pages, each counted once whoever else maps it (from pagemap);
//            unlike PSS it does not move when other programs on the machine map the same
//            libraries, which shifts PSS by several MiB from one moment to the next
//   ui rss   the UI process's resident memory, VmRSS
// Memory is read 1 s after the load, and for the programs that run the handshake 1 s after the
// server recorded its outcome as well, whichever is later.
// Prints every launch, the medians, and the medians of the per-round ratios and differences
// against fair (the launches of a round run back to back, so these are less swayed by load that
// other programs put on the machine), then the shell against the plain bare program as before.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as harness from '../../tests/net/harness.mjs';
import { channelUrl, readBuildSettings, startWorld } from '../../tests/qelo/world.mjs';

const k_settle_ms = 1000;
const k_load_timeout_ms = 60000;
const k_page_size = 4096;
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

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

function kib(text, field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text);
  return match ? Number(match[1]) : 0;
}

function role(pid, root) {
  if (pid === root) return 'ui';
  let name = '';
  try {
    name = path.basename(fs.readlinkSync(`/proc/${pid}/exe`));
  } catch {
    name = readText(`/proc/${pid}/comm`).trim();
  }
  if (name.startsWith('WebKitNetworkPro')) return 'network';
  if (name.startsWith('WebKitWebProces')) return 'web';
  if (name === 'bwrap' || name === 'xdg-dbus-proxy') return 'sandbox';
  return 'other';
}

// Adds the page frame numbers of the process's resident pages to `frames`. False when the
// kernel hides them (reading them needs CAP_SYS_ADMIN).
function addResidentFrames(pid, frames) {
  const smaps = readText(`/proc/${pid}/smaps`);
  let fd;
  try {
    fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
  } catch {
    return false;
  }
  const chunkPages = 1 << 16;
  const buffer = Buffer.alloc(chunkPages * 8);
  let present = 0;
  let hidden = 0;
  try {
    let range = null;
    for (const line of smaps.split('\n')) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
      if (head) {
        range = [parseInt(head[1], 16) / k_page_size, parseInt(head[2], 16) / k_page_size];
        continue;
      }
      if (!range || !line.startsWith('Rss:') || kib(line, 'Rss') === 0) continue;
      for (let page = range[0]; page < range[1]; page += chunkPages) {
        const count = Math.min(chunkPages, range[1] - page);
        const read = fs.readSync(fd, buffer, 0, count * 8, page * 8);
        for (let offset = 0; offset + 8 <= read; offset += 8) {
          const high = buffer.readUInt32LE(offset + 4);
          if (!(high & 0x80000000)) continue;
          // Bits 0-54: the page frame number.
          const frame = (high & 0x7fffff) * 2 ** 32 + buffer.readUInt32LE(offset);
          ++present;
          if (frame === 0) ++hidden;
          else frames.add(frame);
        }
      }
      range = null;
    }
  } catch {
    // The process ended while it was read: what was read stays counted.
  } finally {
    fs.closeSync(fd);
  }
  return present === 0 || hidden < present;
}

// MiB of PSS per role, their sum, the tree's resident pages counted once, and the UI process's
// own RSS.
function memory(pid) {
  const pss = Object.fromEntries(k_roles.map((r) => [r, 0]));
  const counts = Object.fromEntries(k_roles.map((r) => [r, 0]));
  const frames = new Set();
  let framesKnown = true;
  for (const p of tree(pid)) {
    const r = role(p, pid);
    pss[r] += kib(readText(`/proc/${p}/smaps_rollup`), 'Pss') / 1024;
    counts[r] += 1;
    framesKnown = addResidentFrames(p, frames) && framesKnown;
  }
  return {
    rssMiB: kib(readText(`/proc/${pid}/status`), 'VmRSS') / 1024,
    pss,
    counts,
    treeMiB: k_roles.reduce((sum, r) => sum + pss[r], 0),
    pagesMiB: framesKnown ? (frames.size * k_page_size) / 2 ** 20 : NaN,
  };
}

// handshake: 'verified' (the server must verify the device in this launch), 'any' (waited for,
// whatever its outcome) or 'none' (none may run).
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
    // The handshake's outcome as the server recorded it; verified means the device's assertion,
    // signed by the agent in this launch, was accepted.
    const runtime = () => world.qelo.events.slice(seenEvents).find((e) => e.kind === 'runtime' && e.host === host);
    let outcome = 'none';
    if (handshake !== 'none') {
      const event = await Promise.race([world.qelo.waitFor(runtime, k_load_timeout_ms), ended]);
      const signed = world.agent.requests().length - seenRequests;
      outcome = event.outcome === 'verified' && signed === 1 ? 'verified' : `${event.mode} ${event.outcome}`;
      if (handshake === 'verified' && outcome !== 'verified') {
        throw new Error(`${name}: the handshake ended ${JSON.stringify(event)} with ${signed} signed request(s)`);
      }
    }
    await harness.sleep(k_settle_ms);
    if (handshake === 'none' && runtime()) throw new Error(`${name}: a handshake ran where none should`);
    return { loadMs: load.loadedAt - startedAt, outcome, ...memory(program.pid) };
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

// The figures of one launch, by column (MiB but for the load).
const k_columns = [
  { label: 'load ms', get: (r) => r.loadMs, digits: 0 },
  { label: 'ui', get: (r) => r.pss.ui },
  { label: 'network', get: (r) => r.pss.network },
  { label: 'web', get: (r) => r.pss.web },
  { label: 'sandbox', get: (r) => r.pss.sandbox },
  { label: 'tree pss', get: (r) => r.treeMiB },
  { label: 'pages', get: (r) => r.pagesMiB },
  { label: 'ui rss', get: (r) => r.rssMiB },
];
const k_width = 9;
const cell = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a').padStart(k_width);
const row = (first, cells) => `  ${first.padEnd(14)}${cells.join('')}`;
const header = (first) => row(first, k_columns.map((c) => c.label.padStart(k_width)));

function launchLine(name, r) {
  const notes = [`web ${r.counts.web}`, `sandbox ${r.counts.sandbox}`, `handshake ${r.outcome}`];
  if (r.pss.other > 0.05) notes.push(`other ${r.pss.other.toFixed(1)}`);
  return `${row(name, k_columns.map((c) => cell(c.get(r), c.digits ?? 1)))}  [${notes.join(', ')}]`;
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
  const programs = [
    { name: 'shell', command: settings.shell, args: [], handshake: 'verified' },
    { name: 'fair', command: settings.bare, args: [...bareArgs, '--page-script', '--bridge', '--maximized'], handshake: 'verified' },
    { name: 'bare', command: settings.bare, args: bareArgs, handshake: 'none' },
    ...variants.map(([name, binary]) => ({ name, command: binary, args: [], handshake: 'any' })),
    ...bareVariants.map(([name, extra]) => {
      const more = extra.split(' ').filter(Boolean);
      return { name, command: settings.bare, args: [...bareArgs, ...more], handshake: more.includes('--page-script') ? 'any' : 'none' };
    }),
  ];
  const results = Object.fromEntries(programs.map((p) => [p.name, []]));
  const loads = [];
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
      loads.push(os.loadavg()[0]);
      console.log(`round ${round} (load average ${loads.at(-1).toFixed(2)})`);
      for (const program of order) {
        const result = await launchOnce(program, context);
        results[program.name].push(result);
        console.log(launchLine(program.name, result));
      }
    }
    loads.push(os.loadavg()[0]);
  } finally {
    await display.close();
    await world.close();
  }

  console.log(`\nmedians over ${rounds} rounds (${settings.channel} channel, ${os.cpus().length} cores, ` +
    `1-minute load average ${Math.min(...loads).toFixed(2)} to ${Math.max(...loads).toFixed(2)}; MiB):`);
  console.log(header(''));
  for (const { name } of programs) {
    console.log(row(name, k_columns.map((c) => cell(median(results[name].map(c.get)), c.digits ?? 1))));
  }
  const paired = (name, base, c, f) => median(results[name].map((r, i) => f(c.get(r), c.get(results[base][i]))));
  const compare = (name, base) => {
    console.log(row(`${name}/${base}`, k_columns.map((c) => cell(paired(name, base, c, (a, b) => a / b), 3))));
    console.log(row(`${name}-${base}`, k_columns.map((c) => cell(paired(name, base, c, (a, b) => a - b), c.digits ?? 1))));
  };
  console.log('\nmedians of the per-round ratios and differences (MiB; load in ms):');
  console.log(header(''));
  for (const { name } of programs) if (name !== 'fair' && name !== 'bare') compare(name, 'fair');
  console.log('as before, against the plain bare program:');
  compare('shell', 'bare');
  compare('fair', 'bare');
}

main().catch((error) => {
  console.error(`startup bench: ${error.message}`);
  process.exit(1);
});
