// The shipped program carries none of the test network: no proxy setting, no test certificate
// authority, no control port. The same markers are looked for in its test variant, built beside
// it, where they must be found, so that the search itself is known to work. Nothing here runs the
// shipped program: it would go out to the real hosts.
//
// Also: the program's own code reads and changes no environment variable (no reference to the C
// library's environment functions in our libraries and the web process extension).
//
// CTest passes VARN_BUILD_DIR and VARN_OWN_LIBRARIES (';'-separated).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { run } from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';

const env = process.env;
const settings = readBuildSettings(env.VARN_BUILD_DIR);
const testBinary = fs.readFileSync(settings.shell);
const shipBinary = fs.readFileSync(settings.shippedShell);

// One line of the test authority's certificate body, long enough to be unique.
const caPem = fs.readFileSync(path.join(settings.certDir, 'ca.pem'), 'utf8');
const caLine = caPem.split('\n').find((line) => /^[A-Za-z0-9+/]{60,}$/.test(line));

const markers = [
  ['the test authority', caLine],
  ['a PEM certificate', '-----BEGIN CERTIFICATE-----'],
  ['the proxy address', `http://127.0.0.1:`],
  ['the proxy setting', 'webkit_network_session_set_proxy_settings'],
  ['certificate exceptions', 'webkit_network_session_allow_tls_certificate_for_host'],
  ['the control port', 'g_socket_service_new'],
  ['the control port protocol', 'unknown op'],
  ['script evaluation', 'webkit_web_view_call_async_javascript_function'],
];

test('the shipped binary has no test network, test authority or control port', () => {
  assert.ok(caLine, 'a body line of the test authority');
  for (const [what, marker] of markers) {
    assert.ok(testBinary.includes(marker), `the test build carries ${what}`);
    assert.ok(!shipBinary.includes(marker), `the shipped build carries ${what}`);
  }
  // Both are the same program otherwise.
  for (const common of ['VARN-QELO-Desktop', 'varn.invoke', 'webkit_web_context_register_uri_scheme']) {
    assert.ok(shipBinary.includes(common), common);
  }
});

test("the program's own code uses no environment function", async () => {
  const forbidden = new Set(['getenv', 'secure_getenv', 'setenv', 'unsetenv', 'putenv', 'clearenv', 'g_getenv', 'g_setenv', 'g_unsetenv', 'g_environ_getenv', 'g_get_environ']);
  const libraries = env.VARN_OWN_LIBRARIES.split(';').filter(Boolean);
  assert.ok(libraries.length >= 3);
  for (const library of libraries) {
    const args = library.endsWith('.so') ? ['-D', '--undefined-only', library] : ['--undefined-only', library];
    const { code, stdout, stderr } = await run('nm', args);
    assert.equal(code, 0, stderr);
    const used = stdout
      .split('\n')
      .map((line) => line.trim().split(/\s+/).at(-1))
      .filter((name) => name && forbidden.has(name.split('@')[0]));
    assert.deepEqual(used, [], library);
  }
});
