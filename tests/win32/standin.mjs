// Helpers for the tests that run the Windows program under Wine beside the stand-in WebView2
// runtime (standin_runtime/README.md has the script and record formats).
//
//   const runner = wineRunner();                 // VARN_WINE_RUN: the runner and its options
//   const x = await sessionDisplay(runner);      // the Wine session's X display, as { name, env }
//   const run = startProgram(runner, exe, steps); // the program with its script; run.record() ...
//   const agent = await startAgent(runner, agentExe, 'valid', logDir);
//   const record = await runToEnd(runner, exe, steps);   // run, closed by a last step, checked
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as h from '../net/harness.mjs';

// Wine's prefixes map drive Z: to the Linux root, so a Linux path names the file there.
export const windowsPath = (file) => `Z:${path.resolve(file).replaceAll('/', '\\')}`;

export function wineRunner() {
  const value = process.env.VARN_WINE_RUN;
  if (!value) throw new Error('VARN_WINE_RUN is not set (the test runs from CTest)');
  const [command, ...options] = value.split(',');
  return { command, options };
}

// The display belongs to the Wine session; asking for it starts the session if needed.
export async function sessionDisplay(runner) {
  const { code, stdout, stderr } = await h.run(runner.command, [...runner.options, '--print-display']);
  const name = stdout.trim();
  if (code !== 0 || !name) throw new Error(`the Wine session has no display: ${stderr}`);
  return { name, env: { ...process.env, DISPLAY: name } };
}

// A Windows program under the runner, its output kept; ended (through the runner's timeout, which
// passes the signal on) by kill().
function startWindowsProgram(runner, program, args, { env = process.env, timeout = 120 } = {}) {
  const child = spawn(runner.command, [...runner.options, '--timeout', String(timeout), program, ...args], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal }));
  });
  return {
    exited,
    stdout: () => stdout,
    stderr: () => stderr,
    kill: () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    },
  };
}

// Reads a record file: the complete lines so far, parsed.
export function readRecord(file) {
  if (!fs.existsSync(file)) return [];
  const text = fs.readFileSync(file, 'utf8');
  return text
    .split('\n')
    .slice(0, -1)
    .map((line) => JSON.parse(line));
}

// The program beside the stand-in with a script of steps, in a fresh folder of its own that
// close() removes. run.marker(name) is a file path for a wait_for_file step, run.release(name)
// creates it. `more` adds variables of the stand-in's (VARN_STANDIN_CLOSE_BEFORE).
export function startProgram(runner, exe, steps, more = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-'));
  const scriptFile = path.join(dir, 'script.jsonl');
  const recordFile = path.join(dir, 'record.jsonl');
  fs.writeFileSync(scriptFile, steps.map((step) => JSON.stringify(step) + '\n').join(''));
  const env = {
    ...process.env,
    VARN_STANDIN_SCRIPT: windowsPath(scriptFile),
    VARN_STANDIN_RECORD: windowsPath(recordFile),
    ...more,
  };
  const program = startWindowsProgram(runner, exe, [], { env });
  const record = () => readRecord(recordFile);
  return {
    ...program,
    dir,
    record,
    // The first line of the record that passes the test, once it is there.
    waitForLine: (check, what, timeout = 60000) =>
      h.waitFor(() => record().find(check), { timeout, what: `${what} in the record` }),
    // The program's exit, with the record when it went wrong.
    finished: async (timeout = 60000) => {
      try {
        return await h.withTimeout(program.exited, timeout, 'the program to exit');
      } catch (error) {
        program.kill();
        throw new Error(`${error.message}\nrecord:\n${fs.readFileSync(recordFile, 'utf8')}\nstderr:\n${program.stderr()}`);
      }
    },
    close: () => {
      program.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export const marker = (run, name) => path.join(run.dir, name);
export const markerStep = (file) => ({ do: 'wait_for_file', path: windowsPath(file) });

// The test agent (tests/agent/test_agent.cpp) on a named pipe of the Wine session, once it listens.
export async function startAgent(runner, agentExe, endpoint, behaviour, logDir) {
  const args = [endpoint, behaviour];
  if (logDir) args.push(windowsPath(logDir));
  const agent = startWindowsProgram(runner, agentExe, args, { timeout: 300 });
  try {
    await h.waitFor(() => agent.stdout().includes('ready'), { timeout: 60000, what: 'the test agent' });
  } catch (error) {
    agent.kill();
    throw new Error(`${error.message}\n${agent.stderr()}`);
  }
  return {
    stop: async () => {
      agent.kill();
      await h.withTimeout(agent.exited, 20000, 'the test agent to end');
    },
  };
}

// The bridge's key, from the first script the backend added: the JSON string the script's last
// call passes first.
export function bridgeKey(records) {
  const script = records.find((r) => r.event === 'script' && r.index === 0);
  const match = script && /^\)\(("(?:[^"\\]|\\.)*")/.exec(script.text.slice(script.text.lastIndexOf(')("')));
  if (!match) throw new Error('no key in the first script');
  return JSON.parse(match[1]);
}

// The text the page's bridge posts for one call.
export function callText(key, id, command, args) {
  return JSON.stringify({ key, id, command, args: JSON.stringify(args) });
}

// The program with its steps, finished (closed by its last step); `during` runs while it does.
// The exit, the standard error and the record, unchecked.
export async function runProgram(runner, exe, steps, during = async () => {}) {
  const run = startProgram(runner, exe, [...steps, { do: 'close' }]);
  try {
    await during(run);
    const exit = await run.finished();
    return { exit, stderr: run.stderr(), record: run.record() };
  } finally {
    run.close();
  }
}

// A run that went as every run must: exit code 0, nothing on standard error, every step run, and
// no problem of the stand-in's own in the record.
export function assertClean({ exit, stderr, record }) {
  assert.deepEqual(exit, { code: 0, signal: null }, `exit; stderr:\n${stderr}`);
  assert.equal(stderr, '');
  assert.deepEqual(record.filter((r) => r.event === 'error' || 'error' in r), [], 'problems in the record');
  assert.ok(record.some((r) => r.event === 'steps_done'), 'every step ran');
  assert.deepEqual(record.filter((r) => r.event === 'post' && r.step === null), [], 'posted outside an event');
}

// runProgram, checked by assertClean; the record.
export async function runToEnd(runner, exe, steps, during) {
  const result = await runProgram(runner, exe, steps, during);
  assertClean(result);
  return result.record;
}

// The record's line of each step, by the step's index.
export function stepLines(record) {
  const lines = [];
  for (const r of record) if (typeof r.step === 'number' && r.event !== 'post') lines[r.step] = r;
  return lines;
}
