// The shell's surroundings for the end-to-end tests, the demo and the startup benchmark: the test
// network with the local QELO server behind it, and the test device agent as a process of its own
// on the shell's agent endpoint, enrolled with the server.
//
//   const settings = readBuildSettings('build');
//   const world = await startWorld({ settings, agent: true });
//   ... world.qelo (qelo_server.mjs), world.network.requests ...
//   await world.close();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { channelUrl, readBuildSettings } from '../net/settings.mjs';
import { startTestNetwork } from '../net/testnet.mjs';
import { enrollDevice, exportDevice } from './assertion.mjs';
import { createQeloServer } from './qelo_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export { channelUrl, readBuildSettings };

// Starts the device agent program; resolves once it listens.
export async function startAgentProcess({ endpoint, device }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelo-agent-'));
  const deviceFile = path.join(dir, 'device.json');
  fs.writeFileSync(deviceFile, JSON.stringify(exportDevice(device)), { mode: 0o600 });
  const child = spawn(process.execPath, [path.join(here, 'device_agent.mjs'), '--endpoint', endpoint, '--device', deviceFile], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  const cleanup = () => fs.rmSync(dir, { recursive: true, force: true });
  try {
    await new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => {
        output += d;
        if (output.includes('ready\n')) resolve();
      });
      child.stderr.on('data', (d) => (output += d));
      child.on('error', reject);
      exited.then(({ code }) => reject(new Error(`device agent exited (${code}): ${output}`)));
    });
  } catch (error) {
    cleanup();
    throw error;
  }
  return {
    pid: child.pid,
    output: () => output,
    // The request lines the agent has read so far.
    requests: () => output.split('\n').filter((l) => l.startsWith('request ')).map((l) => l.slice('request '.length)),
    async close() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      cleanup();
    },
  };
}

// settings: readBuildSettings(); agent: whether the device agent runs (enrolled or not, the
// server always knows the device); proxyPort overrides the build's port (the benchmark's bare
// program takes any).
export async function startWorld({ settings, agent = true, proxyPort = settings.proxyPort }) {
  const device = enrollDevice();
  const qelo = createQeloServer({
    device,
    developmentHosts: [settings.qeloDevHost],
    qeloHosts: [settings.qeloHost, settings.qeloDevHost],
  });
  const network = await startTestNetwork({ certDir: settings.certDir, proxyPort, handler: qelo.handler });
  let agentProcess = null;
  try {
    if (agent) agentProcess = await startAgentProcess({ endpoint: settings.agentEndpoint, device });
  } catch (error) {
    await network.close();
    throw error;
  }
  return {
    device,
    qelo,
    network,
    agent: agentProcess,
    async close() {
      if (agentProcess) await agentProcess.close();
      await network.close();
    },
  };
}
