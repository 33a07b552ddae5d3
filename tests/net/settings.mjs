// The settings of a build tree, for every script that runs its programs (the window tests, the
// demo, the benchmarks): read from the tree's generated/settings.json, which CMake writes.
//
//   const settings = readBuildSettings(process.env.VARN_BUILD_DIR || 'build');
//   settings.shell        the test-network variant of the shell, which the tests and the demo run
//   settings.shippedShell the shell as shipped (no test network)
import fs from 'node:fs';
import path from 'node:path';

export function readBuildSettings(buildDir) {
  const dir = path.resolve(buildDir);
  const file = path.join(dir, 'generated', 'settings.json');
  if (!fs.existsSync(file)) throw new Error(`${dir} is not a configured build tree (no generated/settings.json)`);
  const s = JSON.parse(fs.readFileSync(file, 'utf8'));
  return {
    buildDir: s.buildDir,
    channel: s.channel,
    version: s.version,
    productName: s.productName,
    windowTitle: s.windowTitle,
    identifier: s.identifier,
    userAgent: `VARN-QELO-Desktop/${s.channel}/${s.version}`,
    qeloHost: s.qeloHost,
    qeloDevHost: s.qeloDevHost,
    signinHosts: s.signinHosts,
    agentEndpoint: s.agentEndpoint,
    testNetwork: s.testNetwork,
    proxyPort: s.proxyPort,
    controlPort: s.controlPort,
    certDir: s.testnetDir,
    shell: s.testShell,
    shippedShell: s.shell,
    extensionDir: s.extensionDir,
    bare: path.join(s.binDir, 'varn-bare-webview'),
    pageScript: s.pageScript,
  };
}

// The address that the build's window opens.
export function channelUrl(settings) {
  return `https://${settings.channel === 'dev' ? settings.qeloDevHost : settings.qeloHost}/`;
}
