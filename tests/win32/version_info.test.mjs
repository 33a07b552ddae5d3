// The executable's version information as Windows reads it: version_query.exe asks the version API
// (GetFileVersionInfoW and VerQueryValueW) under Wine and prints one "name=value" line per value;
// each line is compared with what this build must have put there.
//
// CTest passes VARN_EXE (the executable), VARN_VERSION_QUERY (the query program), VARN_WINE_RUN
// (the Wine runner and its options, comma-separated), VARN_COMPANY_NAME, VARN_PRODUCT_NAME and
// VARN_VERSION (major.minor.patch).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

const env = process.env;
const names = ['VARN_EXE', 'VARN_VERSION_QUERY', 'VARN_WINE_RUN', 'VARN_COMPANY_NAME', 'VARN_PRODUCT_NAME'];
for (const name of [...names, 'VARN_VERSION']) {
  if (!env[name]) throw new Error(`${name} is not set (the test runs from CTest)`);
}

// Wine's prefixes map drive Z: to the Linux root, so a Linux path names the file there.
const windowsPath = (file) => `Z:${path.resolve(file).replaceAll('/', '\\')}`;

// The query's lines as a name-to-value map, its exit status and its standard error. A failing query
// still gives the lines it printed, so that the comparison names the values that were wrong.
async function query(exe) {
  const [runner, ...options] = env.VARN_WINE_RUN.split(',');
  let result;
  try {
    const args = [...options, env.VARN_VERSION_QUERY, windowsPath(exe)];
    result = { ...(await promisify(execFile)(runner, args, { timeout: 100_000 })), status: 0 };
  } catch (error) {
    if (typeof error.code !== 'number') throw error;
    result = { stdout: error.stdout, stderr: error.stderr, status: error.code };
  }
  // One "name=value" per line, with the "\r\n" line ends of a Windows console program.
  const lines = Object.fromEntries(
    result.stdout
      .split(/\r?\n/)
      .filter((line) => line !== '')
      .map((line) => {
        const equals = line.indexOf('=');
        return [line.slice(0, equals), line.slice(equals + 1)];
      }),
  );
  return { lines, status: result.status, stderr: result.stderr };
}

function expectedLines({ company, product, version }) {
  return {
    file_version: `${version}.0`,
    product_version: `${version}.0`,
    file_type: '1',  // VFT_APP
    translations: '0000:04b0',  // language neutral, code page 1200 (UTF-16)
    CompanyName: company,
    FileDescription: product,
    FileVersion: version,
    ProductName: product,
    ProductVersion: version,
  };
}

// The names and values that differ, each as "name: expected X, got Y".
function differences(actual, wanted) {
  const names = [...new Set([...Object.keys(wanted), ...Object.keys(actual)])];
  return names
    .filter((name) => actual[name] !== wanted[name])
    .map((name) => `${name}: expected ${JSON.stringify(wanted[name])}, got ${JSON.stringify(actual[name])}`);
}

const build = { company: env.VARN_COMPANY_NAME, product: env.VARN_PRODUCT_NAME, version: env.VARN_VERSION };

test("the version API reads this build's versions, translation and strings", async () => {
  const { lines, status, stderr } = await query(env.VARN_EXE);
  assert.deepEqual(differences(lines, expectedLines(build)), [], stderr);
  assert.equal(status, 0, stderr);

  // The same answer against another channel's name and another version must differ in exactly
  // those values, so the comparison above is one that can fail.
  const other = { ...build, product: `${build.product} OTHER`, version: '9.8.7' };
  assert.deepEqual(differences(lines, expectedLines(other)).map((d) => d.slice(0, d.indexOf(':'))), [
    'file_version',
    'product_version',
    'FileDescription',
    'FileVersion',
    'ProductName',
    'ProductVersion',
  ]);
});
