// The Windows executable as built, checked value by value on Linux: a 64-bit GUI program with a
// 1 MiB stack reserve, marked terminal-server aware, that imports only Windows' own DLLs, and exactly three resources (the
// manifest, the icon group and the version information) with exactly the expected contents.
//
// CTest passes VARN_EXE (the executable), VARN_ICON_FILE (the project's icon file, whose images the
// icon group must carry), VARN_ALLOWED_IMPORTS (comma-separated DLL names), VARN_STACK_RESERVE,
// VARN_COMPANY_NAME, VARN_PRODUCT_NAME and VARN_VERSION (major.minor.patch).
//
// Every check returns the list of its mismatches, and each test expects that list to be empty, so a
// failure names every wrong value at once. The last tests feed the same checks altered copies of
// the file and wrong expectations, and require the exact mismatches back: a check that could not
// fail would fail those.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import { test } from 'node:test';

import * as pe from './pe.mjs';

const env = process.env;
for (const name of [
  'VARN_EXE',
  'VARN_ICON_FILE',
  'VARN_ALLOWED_IMPORTS',
  'VARN_STACK_RESERVE',
  'VARN_COMPANY_NAME',
  'VARN_PRODUCT_NAME',
  'VARN_VERSION',
]) {
  if (!env[name]) throw new Error(`${name} is not set (the test runs from CTest)`);
}

const expected = {
  stackReserve: Number(env.VARN_STACK_RESERVE),
  allowedImports: env.VARN_ALLOWED_IMPORTS.split(','),
  companyName: env.VARN_COMPANY_NAME,
  productName: env.VARN_PRODUCT_NAME,
  version: env.VARN_VERSION,
  icon: pe.readIcoFile(fs.readFileSync(env.VARN_ICON_FILE)),
};
const exeBytes = fs.readFileSync(env.VARN_EXE);

const ICON_GROUP_ID = 32512;
const MANIFEST_ID = 1;
const VERSION_ID = 1;
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];
const VS_FFI_SIGNATURE = 0xfeef04bd;
const VFT_APP = 1;
const IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000;

// Collects "what: expected X, got Y" for each value that differs.
class Mismatches {
  constructor() {
    this.list = [];
  }

  same(what, actual, wanted) {
    if (!isDeepStrictEqual(actual, wanted)) {
      this.list.push(`${what}: expected ${JSON.stringify(wanted)}, got ${JSON.stringify(actual)}`);
    }
    return isDeepStrictEqual(actual, wanted);
  }

  fail(what) {
    this.list.push(what);
  }
}

function checkHeaders(image, want) {
  const m = new Mismatches();
  m.same('machine', image.machine, pe.IMAGE_FILE_MACHINE_AMD64);
  m.same('optional header magic (PE32+)', image.magic, pe.IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  m.same('subsystem', image.subsystem, pe.IMAGE_SUBSYSTEM_WINDOWS_GUI);
  m.same('stack reserve', image.stackReserve, want.stackReserve);
  // Remote desktop hosts give a program without the mark per-user copies of Windows folders and
  // registry keys meant for programs older than terminal services.
  m.same('terminal-server aware', Boolean(image.dllCharacteristics & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE), true);
  return m.list;
}

function checkImports(image, want) {
  const m = new Mismatches();
  // DLL names are matched without regard to case, as Windows' loader does.
  const allowed = new Set(want.allowedImports.map((name) => name.toLowerCase()));
  const among = want.allowedImports.join(', ');
  for (const name of image.imports) {
    if (!allowed.has(name.toLowerCase())) m.fail(`imports ${name}, which is not among ${among}`);
  }
  for (const name of image.delayImports) {
    if (!allowed.has(name.toLowerCase())) m.fail(`delay-loads ${name}, which is not among ${among}`);
  }
  m.same('KERNEL32.dll imported', image.imports.some((name) => name.toLowerCase() === 'kernel32.dll'), true);
  return m.list;
}

// The resources by type and id; each must exist in exactly one language.
function find(image, type, id) {
  return image.resources.filter((r) => r.type === type && r.id === id);
}

function checkResourceList(image) {
  const m = new Mismatches();
  const group = find(image, pe.RT.GROUP_ICON, ICON_GROUP_ID);
  const iconIds = group.length === 1 ? pe.readIconGroup(group[0].bytes).entries.map((e) => e.id) : [];
  // Exactly the three resources, plus the icon images that the group names and nothing else.
  const listed = image.resources.map((r) => `${pe.typeName(r.type)} ${r.id}`).sort();
  const wanted = [
    `RT_MANIFEST ${MANIFEST_ID}`,
    `RT_GROUP_ICON ${ICON_GROUP_ID}`,
    `RT_VERSION ${VERSION_ID}`,
    ...iconIds.map((id) => `RT_ICON ${id}`),
  ].sort();
  m.same('resources', listed, wanted);
  return m.list;
}

// A strict reader for the manifest's small XML: an optional declaration, then elements with
// attributes and nothing but white space between them. A comment, text, CDATA section or anything
// else is an error, so that nothing can hide in the manifest beside the elements checked.
function parseXml(text) {
  let s = text.replace(/^\uFEFF/, '');
  s = s.replace(/^<\?xml\s[^?]*\?>/, '');
  const tag = /^\s*<(\/?)([A-Za-z_][\w.:-]*)((?:\s+[A-Za-z_][\w.:-]*\s*=\s*"[^"<&]*")*)\s*(\/?)>/;
  const root = { name: '#document', attributes: {}, children: [] };
  const stack = [root];
  while (s.trim() !== '') {
    const match = tag.exec(s);
    if (!match) throw new Error(`unexpected XML at: ${s.trim().slice(0, 40)}`);
    s = s.slice(match[0].length);
    const [, closing, name, attributeText, selfClosing] = match;
    if (closing) {
      const open = stack.pop();
      if (open.name !== name || stack.length === 0) throw new Error(`</${name}> closes <${open.name}>`);
      continue;
    }
    const attributes = {};
    for (const [, key, value] of attributeText.matchAll(/([A-Za-z_][\w.:-]*)\s*=\s*"([^"]*)"/g)) {
      if (key in attributes) throw new Error(`attribute ${key} given twice`);
      attributes[key] = value;
    }
    const element = { name, attributes, children: [] };
    stack.at(-1).children.push(element);
    if (!selfClosing) stack.push(element);
  }
  if (stack.length !== 1) throw new Error(`<${stack.at(-1).name}> is not closed`);
  return root;
}

function checkManifest(image) {
  const m = new Mismatches();
  const found = find(image, pe.RT.MANIFEST, MANIFEST_ID);
  if (!m.same('RT_MANIFEST 1 languages', found.length, 1)) return m.list;
  let document;
  try {
    document = parseXml(found[0].bytes.toString('utf8'));
  } catch (error) {
    m.fail(`manifest XML: ${error.message}`);
    return m.list;
  }
  // The whole element tree, names and attributes, compared at once.
  const shape = (e) => ({ name: e.name, attributes: e.attributes, children: e.children.map(shape) });
  m.same('manifest', document.children.map(shape), [
    {
      name: 'assembly',
      attributes: { xmlns: 'urn:schemas-microsoft-com:asm.v1', manifestVersion: '1.0' },
      children: [
        {
          name: 'dependency',
          attributes: {},
          children: [
            {
              name: 'dependentAssembly',
              attributes: {},
              children: [
                {
                  name: 'assemblyIdentity',
                  attributes: {
                    type: 'win32',
                    name: 'Microsoft.Windows.Common-Controls',
                    version: '6.0.0.0',
                    processorArchitecture: '*',
                    publicKeyToken: '6595b64144ccf1df',
                    language: '*',
                  },
                  children: [],
                },
              ],
            },
          ],
        },
      ],
    },
  ]);
  return m.list;
}

function checkIcons(image, want) {
  const m = new Mismatches();
  const found = find(image, pe.RT.GROUP_ICON, ICON_GROUP_ID);
  if (!m.same(`RT_GROUP_ICON ${ICON_GROUP_ID} languages`, found.length, 1)) return m.list;
  const group = pe.readIconGroup(found[0].bytes);
  m.same('icon group reserved', group.reserved, 0);
  m.same('icon group type', group.type, 1);
  m.same('icon group bytes after the entries', group.trailingBytes, 0);
  m.same(
    'icon sizes',
    group.entries.map((e) => [e.width, e.height]),
    ICON_SIZES.map((size) => [size, size]),
  );
  m.same('icon file sizes', want.icon.images.map((i) => [i.width, i.height]), ICON_SIZES.map((size) => [size, size]));
  group.entries.forEach((entry, index) => {
    const what = `icon ${entry.width}x${entry.height}`;
    m.same(`${what} bit count`, entry.bitCount, 32);
    m.same(`${what} planes`, entry.planes, 1);
    m.same(`${what} colour count`, entry.colorCount, 0);
    const images = find(image, pe.RT.ICON, entry.id);
    if (!m.same(`${what} RT_ICON ${entry.id} languages`, images.length, 1)) return;
    const bytes = images[0].bytes;
    m.same(`${what} size in the group`, entry.bytesInRes, bytes.length);
    m.same(`${what} PNG signature`, bytes.subarray(0, 8).toString('hex'), pe.PNG_SIGNATURE.toString('hex'));
    m.same(`${what} PNG size`, pe.pngSize(bytes), { width: entry.width, height: entry.height });
    const source = want.icon.images[index];
    if (source) m.same(`${what} equal to the icon file's image`, bytes.equals(source.bytes), true);
  });
  return m.list;
}

function checkVersion(image, want) {
  const m = new Mismatches();
  const found = find(image, pe.RT.VERSION, VERSION_ID);
  if (!m.same('RT_VERSION 1 languages', found.length, 1)) return m.list;
  let root;
  try {
    root = pe.readVersionInfo(found[0].bytes);
  } catch (error) {
    m.fail(`version information: ${error.message}`);
    return m.list;
  }
  const four = `${want.version}.0`;
  m.same('version root key', root.key, 'VS_VERSION_INFO');
  const fixed = pe.readFixedFileInfo(root.value);
  m.same('VS_FIXEDFILEINFO size', fixed.size, 52);
  m.same('VS_FIXEDFILEINFO signature', fixed.signature, VS_FFI_SIGNATURE);
  m.same('file version', fixed.fileVersion, four);
  m.same('product version', fixed.productVersion, four);
  m.same('file type', fixed.fileType, VFT_APP);
  m.same(
    'version blocks',
    root.children.map((c) => c.key),
    ['StringFileInfo', 'VarFileInfo'],
  );

  const strings = root.children.find((c) => c.key === 'StringFileInfo');
  m.same(
    'string tables',
    strings?.children.map((c) => c.key),
    ['000004b0'],
  );
  const table = strings?.children.find((c) => c.key === '000004b0');
  const values = Object.fromEntries((table?.children ?? []).map((c) => [c.key, pe.versionText(c).text]));
  m.same('strings', values, {
    CompanyName: want.companyName,
    FileDescription: want.productName,
    FileVersion: want.version,
    ProductName: want.productName,
    ProductVersion: want.version,
  });
  for (const child of table?.children ?? []) {
    m.same(`${child.key} is text ending in one NUL`, [child.type, pe.versionText(child).terminated], [1, true]);
  }

  const variables = root.children.find((c) => c.key === 'VarFileInfo');
  m.same(
    'VarFileInfo entries',
    variables?.children.map((c) => c.key),
    ['Translation'],
  );
  const translation = variables?.children.find((c) => c.key === 'Translation');
  if (translation) {
    const pairs = [];
    for (let i = 0; i + 4 <= translation.value.length; i += 4) {
      pairs.push([translation.value.readUInt16LE(i), translation.value.readUInt16LE(i + 2)]);
    }
    m.same('translations (language, code page)', pairs, [[0, 1200]]);
    m.same('translation value bytes', translation.value.length, 4);
  }
  return m.list;
}

function checkAll(bytes, want) {
  const image = pe.readPe(bytes);
  return [
    ...checkHeaders(image, want),
    ...checkImports(image, want),
    ...checkResourceList(image),
    ...checkManifest(image),
    ...checkIcons(image, want),
    ...checkVersion(image, want),
  ];
}

const image = pe.readPe(exeBytes);

test('a 64-bit GUI program with the stack reserve the shell is linked with, terminal-server aware', () => {
  assert.deepEqual(checkHeaders(image, expected), []);
});

test("imports only Windows' own DLLs", () => {
  assert.deepEqual(checkImports(image, expected), [], `imports: ${image.imports.join(', ')}`);
});

// The oldest Windows the webview still runs on that the program must start on is Windows 10 1607
// (build 14393; Server 2016 and its remote desktop hosts among them). A function the loader cannot
// find stops the program before it runs a line. These are the functions of the system's DLLs that
// came later which a window program reaches for (the DPI functions of 1703 and 1803 above all); the
// program looks them up while it runs instead.
const AFTER_1607 = new Map([
  ['SetProcessDpiAwarenessContext', '1703'],
  ['GetDpiFromDpiAwarenessContext', '1803'],
  ['GetSystemDpiForProcess', '1803'],
  ['SetThreadDpiHostingBehavior', '1803'],
  ['GetThreadDpiHostingBehavior', '1803'],
  ['GetWindowDpiHostingBehavior', '1803'],
]);

function checkSystemFloor(image) {
  return image.importedFunctions
    .filter(({ name }) => AFTER_1607.has(name))
    .map(({ dll, name }) => `imports ${dll} ${name}, which Windows has only since ${AFTER_1607.get(name)}`);
}

test('starts on Windows 10 1607: imports no system function that came later', () => {
  assert.ok(image.importedFunctions.some(({ name }) => name === 'CreateWindowExW'), 'the import names are read');
  assert.deepEqual(checkSystemFloor(image), []);
});

test('exactly the manifest, the icon group with its images, and the version information', () => {
  assert.deepEqual(checkResourceList(image), []);
});

test('the manifest asks for Common Controls 6 and nothing else', () => {
  assert.deepEqual(checkManifest(image), []);
});

test("the icon group holds the icon file's seven PNG images", () => {
  assert.deepEqual(checkIcons(image, expected), []);
});

test("the version information names this build's channel and version", () => {
  assert.deepEqual(checkVersion(image, expected), []);
});

// The checks above, shown to fail: on copies of the file with one value changed, and on the real
// file against expectations with one value wrong. Each must report exactly that value.
test('a changed file or a wrong expectation is reported, value by value', () => {
  assert.deepEqual(checkAll(exeBytes, expected), []);

  const peOffset = exeBytes.readUInt32LE(0x3c);
  const optionalHeader = peOffset + 24;
  const console = Buffer.from(exeBytes);
  console.writeUInt16LE(3, optionalHeader + 68);  // IMAGE_SUBSYSTEM_WINDOWS_CUI
  assert.deepEqual(checkAll(console, expected), ['subsystem: expected 2, got 3']);

  const unaware = Buffer.from(exeBytes);
  unaware.writeUInt16LE(exeBytes.readUInt16LE(optionalHeader + 70) & ~IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, optionalHeader + 70);
  assert.deepEqual(checkAll(unaware, expected), ['terminal-server aware: expected true, got false']);

  const bigStack = Buffer.from(exeBytes);
  bigStack.writeBigUInt64LE(2097152n, optionalHeader + 72);
  assert.deepEqual(checkAll(bigStack, expected), ['stack reserve: expected 1048576, got 2097152']);

  // An imported DLL renamed in place to a MinGW runtime DLL's name of the same length.
  const first = image.imports[0];
  const runtime = 'libgcc_s_seh-1.dll'.slice(0, first.length - 4) + '.dll';
  const renamed = Buffer.from(exeBytes);
  const at = renamed.indexOf(Buffer.from(`${first}\0`, 'latin1'));
  assert.ok(at > 0);
  renamed.write(runtime, at, 'latin1');
  assert.deepEqual(
    checkAll(renamed, expected).filter((p) => p.includes(runtime)),
    [`imports ${runtime}, which is not among ${expected.allowedImports.join(', ')}`],
  );

  assert.deepEqual(checkAll(exeBytes, { ...expected, productName: 'VARN QELO OTHER' }), [
    `strings: expected ${JSON.stringify({
      CompanyName: expected.companyName,
      FileDescription: 'VARN QELO OTHER',
      FileVersion: expected.version,
      ProductName: 'VARN QELO OTHER',
      ProductVersion: expected.version,
    })}, got ${JSON.stringify({
      CompanyName: expected.companyName,
      FileDescription: expected.productName,
      FileVersion: expected.version,
      ProductName: expected.productName,
      ProductVersion: expected.version,
    })}`,
  ]);

  const [major, minor, patch] = expected.version.split('.').map(Number);
  const other = `${major}.${minor}.${patch + 1}`;
  const versionProblems = checkAll(exeBytes, { ...expected, version: other });
  assert.deepEqual(versionProblems.slice(0, 2), [
    `file version: expected "${other}.0", got "${expected.version}.0"`,
    `product version: expected "${other}.0", got "${expected.version}.0"`,
  ]);

  // The icon file with its 48-pixel image swapped for the 32-pixel one.
  const icon = { ...expected.icon, images: [...expected.icon.images] };
  icon.images[3] = { ...icon.images[3], bytes: icon.images[2].bytes };
  assert.deepEqual(checkAll(exeBytes, { ...expected, icon }), [
    "icon 48x48 equal to the icon file's image: expected true, got false",
  ]);

  // An allowed set without one of the DLLs the program imports.
  const last = image.imports.at(-1);
  const allowedImports = expected.allowedImports.filter((n) => n.toLowerCase() !== last.toLowerCase());
  assert.deepEqual(checkAll(exeBytes, { ...expected, allowedImports }), [
    `imports ${last}, which is not among ${allowedImports.join(', ')}`,
  ]);
});
