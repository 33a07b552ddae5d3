// A reader for Windows executables (the PE/COFF format), for tests that run on Linux and look at
// what the Windows cross build produced: the machine, the subsystem, the stack reserve, the DLLs
// the program imports (and their functions), and its resources, each with its type, id, language and bytes; also the
// decoders for the resource formats the program carries (icon group, version information).
//
// It is a script rather than a compiled tool because the Windows tree's compiler makes Windows
// programs only; a host program would need a second, native toolchain in that tree, while Node.js
// is already what the project's Linux-side tests run on.
//
//   node tests/win32/pe.mjs PROGRAM.exe     prints the report as JSON (resource bytes as their size
//                                          and the first bytes in hexadecimal)
//
// Every read is bounds-checked: a truncated or malformed file raises an error naming what could not
// be read, so that a test fails on it instead of reporting values read from outside the file.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

export const IMAGE_FILE_MACHINE_AMD64 = 0x8664;
export const IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20b;
export const IMAGE_SUBSYSTEM_WINDOWS_GUI = 2;

// The resource types of winuser.h that this project uses, by number and by their usual name.
export const RT = { ICON: 3, GROUP_ICON: 14, VERSION: 16, MANIFEST: 24 };
const rtNames = new Map(Object.entries(RT).map(([name, id]) => [id, `RT_${name}`]));

const DIRECTORY_IMPORT = 1;
const DIRECTORY_RESOURCE = 2;
const DIRECTORY_DELAY_IMPORT = 13;

class Reader {
  constructor(bytes) {
    this.bytes = bytes;
  }

  check(offset, length, what) {
    if (!Number.isInteger(offset) || offset < 0 || length < 0 || offset + length > this.bytes.length) {
      throw new Error(`${what}: ${length} bytes at offset ${offset} lie outside the file (${this.bytes.length} bytes)`);
    }
  }

  u8(offset, what) {
    this.check(offset, 1, what);
    return this.bytes.readUInt8(offset);
  }

  u16(offset, what) {
    this.check(offset, 2, what);
    return this.bytes.readUInt16LE(offset);
  }

  u32(offset, what) {
    this.check(offset, 4, what);
    return this.bytes.readUInt32LE(offset);
  }

  u64(offset, what) {
    this.check(offset, 8, what);
    const value = this.bytes.readBigUInt64LE(offset);
    // The sizes in question (stack, heap) fit a double exactly; larger ones would be a corrupt file.
    if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error(`${what}: ${value} is out of range`);
    return Number(value);
  }

  slice(offset, length, what) {
    this.check(offset, length, what);
    return this.bytes.subarray(offset, offset + length);
  }

  // A NUL-terminated byte string (DLL names are ASCII).
  cString(offset, what) {
    this.check(offset, 1, what);
    const end = this.bytes.indexOf(0, offset);
    if (end < 0) throw new Error(`${what}: no terminating NUL`);
    return this.bytes.toString('latin1', offset, end);
  }
}

// Reads the file's headers, sections, imports and resources.
export function readPe(bytes) {
  const r = new Reader(bytes);
  if (r.u16(0, 'DOS header') !== 0x5a4d) throw new Error('not a PE file: no MZ signature');
  const pe = r.u32(0x3c, 'e_lfanew');
  if (r.u32(pe, 'PE signature') !== 0x00004550) throw new Error('not a PE file: no PE signature');

  const coff = pe + 4;
  const machine = r.u16(coff, 'Machine');
  const sectionCount = r.u16(coff + 2, 'NumberOfSections');
  const optionalSize = r.u16(coff + 16, 'SizeOfOptionalHeader');
  const characteristics = r.u16(coff + 18, 'Characteristics');

  const opt = coff + 20;
  const magic = r.u16(opt, 'optional header Magic');
  const pe32plus = magic === IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  if (!pe32plus && magic !== 0x10b) throw new Error(`unknown optional header magic 0x${magic.toString(16)}`);
  // The two layouts agree up to DllCharacteristics; from the stack sizes on, PE32+ has 8-byte fields.
  const subsystem = r.u16(opt + 68, 'Subsystem');
  const dllCharacteristics = r.u16(opt + 70, 'DllCharacteristics');
  const wide = pe32plus ? (o, w) => r.u64(o, w) : (o, w) => r.u32(o, w);
  const step = pe32plus ? 8 : 4;
  const stackReserve = wide(opt + 72, 'SizeOfStackReserve');
  const stackCommit = wide(opt + 72 + step, 'SizeOfStackCommit');
  const heapReserve = wide(opt + 72 + 2 * step, 'SizeOfHeapReserve');
  const heapCommit = wide(opt + 72 + 3 * step, 'SizeOfHeapCommit');
  const rvaCountOffset = opt + 72 + 4 * step + 4;
  const directoryCount = r.u32(rvaCountOffset, 'NumberOfRvaAndSizes');
  const directoriesOffset = rvaCountOffset + 4;
  if (directoriesOffset + 8 * directoryCount > opt + optionalSize) {
    throw new Error('the data directories run past the optional header');
  }
  const directory = (index) =>
    index < directoryCount
      ? {
          rva: r.u32(directoriesOffset + 8 * index, 'data directory'),
          size: r.u32(directoriesOffset + 8 * index + 4, 'data directory'),
        }
      : { rva: 0, size: 0 };

  const sections = [];
  const sectionTable = opt + optionalSize;
  for (let i = 0; i < sectionCount; ++i) {
    const s = sectionTable + 40 * i;
    const name = r.slice(s, 8, 'section name').toString('latin1').replace(/\0+$/, '');
    sections.push({
      name,
      virtualSize: r.u32(s + 8, 'VirtualSize'),
      virtualAddress: r.u32(s + 12, 'VirtualAddress'),
      rawSize: r.u32(s + 16, 'SizeOfRawData'),
      rawOffset: r.u32(s + 20, 'PointerToRawData'),
    });
  }

  // File offset of a relative virtual address: only bytes stored in the file can be read.
  const offsetOf = (rva, what) => {
    for (const s of sections) {
      const stored = Math.min(s.rawSize, Math.max(s.virtualSize, s.rawSize));
      if (rva >= s.virtualAddress && rva < s.virtualAddress + stored) return s.rawOffset + (rva - s.virtualAddress);
    }
    throw new Error(`${what}: address 0x${rva.toString(16)} is in no section's stored bytes`);
  };

  const { names: imports, functions: importedFunctions } = readImports(r, directory(DIRECTORY_IMPORT), offsetOf, pe32plus);
  const delayImports = readDelayImports(r, directory(DIRECTORY_DELAY_IMPORT), offsetOf);
  const resources = readResources(r, directory(DIRECTORY_RESOURCE), offsetOf);

  return {
    machine,
    magic,
    pe32plus,
    characteristics,
    subsystem,
    dllCharacteristics,
    stackReserve,
    stackCommit,
    heapReserve,
    heapCommit,
    sections,
    imports,
    importedFunctions,
    delayImports,
    resources,
  };
}

function readImports(r, dir, offsetOf, pe32plus) {
  const names = [];
  const functions = [];
  if (dir.rva === 0) return { names, functions };
  const entrySize = pe32plus ? 8 : 4;
  // IMAGE_IMPORT_DESCRIPTOR, 20 bytes each, up to one of all zeros.
  for (let d = offsetOf(dir.rva, 'import directory'); ; d += 20) {
    const fields = [0, 4, 8, 12, 16].map((o) => r.u32(d + o, 'import descriptor'));
    if (fields.every((v) => v === 0)) break;
    const dll = r.cString(offsetOf(fields[3], 'imported DLL name'), 'imported DLL name');
    names.push(dll);
    // The lookup table (or, without one, the address table as stored): one entry per function, up
    // to a zero entry; the top bit marks an import by ordinal, else the entry is the address of a
    // two-byte hint and the name.
    const table = fields[0] !== 0 ? fields[0] : fields[4];
    for (let e = offsetOf(table, 'import lookup table'); ; e += entrySize) {
      const low = r.u32(e, 'import lookup entry');
      const high = pe32plus ? r.u32(e + 4, 'import lookup entry') : 0;
      if (low === 0 && high === 0) break;
      const byOrdinal = pe32plus ? (high & 0x80000000) !== 0 : (low & 0x80000000) !== 0;
      const name = byOrdinal ? `#${low & 0xffff}` : r.cString(offsetOf(low & 0x7fffffff, 'import name') + 2, 'import name');
      functions.push({ dll, name });
    }
  }
  return { names, functions };
}

function readDelayImports(r, dir, offsetOf) {
  const names = [];
  if (dir.rva === 0) return names;
  // IMAGE_DELAYLOAD_DESCRIPTOR, 32 bytes each, up to one of all zeros; the name is its second field.
  for (let d = offsetOf(dir.rva, 'delay-load directory'); ; d += 32) {
    const fields = [0, 4, 8, 12, 16, 20, 24, 28].map((o) => r.u32(d + o, 'delay-load descriptor'));
    if (fields.every((v) => v === 0)) break;
    names.push(r.cString(offsetOf(fields[1], 'delay-loaded DLL name'), 'delay-loaded DLL name'));
  }
  return names;
}

// The resource tree has three levels: type, name (or id), language. Each leaf is one resource.
function readResources(r, dir, offsetOf) {
  const resources = [];
  if (dir.rva === 0) return resources;
  const base = offsetOf(dir.rva, 'resource directory');

  const entries = (offset) => {
    const named = r.u16(offset + 12, 'NumberOfNamedEntries');
    const ids = r.u16(offset + 14, 'NumberOfIdEntries');
    const list = [];
    for (let i = 0; i < named + ids; ++i) {
      const e = offset + 16 + 8 * i;
      const name = r.u32(e, 'resource entry name');
      const target = r.u32(e + 4, 'resource entry offset');
      let key;
      if (name & 0x80000000) {
        // IMAGE_RESOURCE_DIR_STRING_U: a length in UTF-16 units, then the units.
        const at = base + (name & 0x7fffffff);
        const length = r.u16(at, 'resource name length');
        key = r.slice(at + 2, 2 * length, 'resource name').toString('utf16le');
      } else {
        key = name;
      }
      list.push({ key, directory: (target & 0x80000000) !== 0, offset: base + (target & 0x7fffffff) });
    }
    return list;
  };

  for (const type of entries(base)) {
    if (!type.directory) throw new Error('a resource type entry points at data instead of a directory');
    for (const id of entries(type.offset)) {
      if (!id.directory) throw new Error('a resource name entry points at data instead of a directory');
      for (const language of entries(id.offset)) {
        if (language.directory) throw new Error('the resource tree is deeper than type, name, language');
        // IMAGE_RESOURCE_DATA_ENTRY: the data's address (an RVA) and size, and a code page.
        const rva = r.u32(language.offset, 'resource data address');
        const size = r.u32(language.offset + 4, 'resource data size');
        const codePage = r.u32(language.offset + 8, 'resource code page');
        const bytes = r.slice(offsetOf(rva, 'resource data'), size, 'resource data');
        resources.push({ type: type.key, id: id.key, language: language.key, codePage, bytes });
      }
    }
  }
  return resources;
}

export function typeName(type) {
  return rtNames.get(type) ?? String(type);
}

// RT_GROUP_ICON: GRPICONDIR (reserved, type 1, count) and 14-byte entries naming RT_ICON ids.
export function readIconGroup(bytes) {
  const r = new Reader(bytes);
  const reserved = r.u16(0, 'GRPICONDIR.idReserved');
  const type = r.u16(2, 'GRPICONDIR.idType');
  const count = r.u16(4, 'GRPICONDIR.idCount');
  const entries = [];
  for (let i = 0; i < count; ++i) {
    const e = 6 + 14 * i;
    entries.push({
      width: r.u8(e, 'bWidth') || 256,
      height: r.u8(e + 1, 'bHeight') || 256,
      colorCount: r.u8(e + 2, 'bColorCount'),
      planes: r.u16(e + 4, 'wPlanes'),
      bitCount: r.u16(e + 6, 'wBitCount'),
      bytesInRes: r.u32(e + 8, 'dwBytesInRes'),
      id: r.u16(e + 12, 'nId'),
    });
  }
  return { reserved, type, count, entries, trailingBytes: bytes.length - (6 + 14 * count) };
}

// An .ico file: ICONDIR (as above), then 16-byte entries that give each image's file offset.
export function readIcoFile(bytes) {
  const r = new Reader(bytes);
  const count = r.u16(4, 'ICONDIR.idCount');
  const images = [];
  for (let i = 0; i < count; ++i) {
    const e = 6 + 16 * i;
    const size = r.u32(e + 8, 'ICONDIRENTRY.dwBytesInRes');
    const offset = r.u32(e + 12, 'ICONDIRENTRY.dwImageOffset');
    images.push({
      width: r.u8(e, 'bWidth') || 256,
      height: r.u8(e + 1, 'bHeight') || 256,
      bitCount: r.u16(e + 6, 'wBitCount'),
      bytes: r.slice(offset, size, 'icon image'),
    });
  }
  return { type: r.u16(2, 'ICONDIR.idType'), images };
}

export const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// The width and height of a PNG image from its first chunk, which must be IHDR.
export function pngSize(bytes) {
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(PNG_SIGNATURE)) return null;
  if (bytes.toString('latin1', 12, 16) !== 'IHDR') return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// RT_VERSION: a tree of blocks, each {wLength, wValueLength, wType, szKey, Value, Children}, with
// every part after the key aligned to 4 bytes from the start of the resource. wType 1 marks a text
// value, whose wValueLength counts UTF-16 units rather than bytes.
export function readVersionInfo(bytes) {
  const r = new Reader(bytes);
  const align = (n) => (n + 3) & ~3;
  const block = (start, limit) => {
    const length = r.u16(start, 'wLength');
    const valueLength = r.u16(start + 2, 'wValueLength');
    const type = r.u16(start + 4, 'wType');
    if (length < 6 || start + length > limit) throw new Error(`a version block at ${start} overruns its parent`);
    let p = start + 6;
    const keyStart = p;
    while (r.u16(p, 'szKey') !== 0) p += 2;
    const key = bytes.toString('utf16le', keyStart, p);
    p = align(p + 2);
    const valueBytes = type === 1 ? 2 * valueLength : valueLength;
    const value = r.slice(p, Math.min(valueBytes, Math.max(0, start + length - p)), 'version value');
    const end = start + length;
    const children = [];
    for (p = align(p + value.length); p < end; ) {
      const child = block(p, end);
      children.push(child);
      p = align(p + child.length);
    }
    return { key, type, valueLength, value, length, children };
  };
  return block(0, bytes.length);
}

// VS_FIXEDFILEINFO, the binary value of the root block.
export function readFixedFileInfo(value) {
  const r = new Reader(value);
  const version = (ms, ls) => {
    const most = r.u32(ms, 'version');
    const least = r.u32(ls, 'version');
    return [most >>> 16, most & 0xffff, least >>> 16, least & 0xffff].join('.');
  };
  return {
    signature: r.u32(0, 'dwSignature'),
    structVersion: r.u32(4, 'dwStrucVersion'),
    fileVersion: version(8, 12),
    productVersion: version(16, 20),
    fileFlagsMask: r.u32(24, 'dwFileFlagsMask'),
    fileFlags: r.u32(28, 'dwFileFlags'),
    fileOS: r.u32(32, 'dwFileOS'),
    fileType: r.u32(36, 'dwFileType'),
    fileSubtype: r.u32(40, 'dwFileSubtype'),
    size: value.length,
  };
}

// A text value as stored: the units up to the first NUL, and whether that NUL is the last unit.
export function versionText(node) {
  const text = node.value.toString('utf16le');
  const nul = text.indexOf('\0');
  return { text: nul < 0 ? text : text.slice(0, nul), terminated: nul === text.length - 1 };
}

function report(file) {
  const pe = readPe(fs.readFileSync(file));
  const hex = (n) => `0x${n.toString(16)}`;
  return {
    file,
    machine: hex(pe.machine),
    format: pe.pe32plus ? 'PE32+' : 'PE32',
    subsystem: pe.subsystem,
    stackReserve: pe.stackReserve,
    stackCommit: pe.stackCommit,
    imports: pe.imports,
    delayImports: pe.delayImports,
    resources: pe.resources.map((res) => ({
      type: typeName(res.type),
      id: res.id,
      language: hex(res.language),
      size: res.bytes.length,
      start: res.bytes.subarray(0, 16).toString('hex'),
    })),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv.length !== 3) {
    console.error('usage: node pe.mjs PROGRAM.exe');
    process.exit(2);
  }
  console.log(JSON.stringify(report(process.argv[2]), null, 2));
}
