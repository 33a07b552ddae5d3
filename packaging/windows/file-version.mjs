// Prints a Windows file's version and language as Windows Installer's File table wants them
// ("1.0.2903.40 1033"): the binary version of its VS_FIXEDFILEINFO, which is what Windows Installer
// reads when it compares an installed file with the one it carries, and the first language of its
// version information's translation list. make-msi.sh fills the File table with them, since wixl
// leaves both columns empty and Windows Installer would then compare the files by hash.
//
//   node file-version.mjs FILE
import fs from 'node:fs';

const file = process.argv[2];
if (!file) {
  console.error('usage: node file-version.mjs FILE');
  process.exit(2);
}
const bytes = fs.readFileSync(file);
// The fixed part begins with its signature, 0xFEEF04BD, then the structure's version, then the
// file version as two 32-bit halves, most significant first.
const signature = Buffer.from([0xbd, 0x04, 0xef, 0xfe]);
const at = bytes.indexOf(signature);
if (at < 0) {
  console.error(`${file} has no version information`);
  process.exit(1);
}
const ms = bytes.readUInt32LE(at + 8);
const ls = bytes.readUInt32LE(at + 12);
const version = [ms >>> 16, ms & 0xffff, ls >>> 16, ls & 0xffff].join('.');
// The "Translation" value of VarFileInfo: pairs of 16-bit language and code page, after the
// value's name and its padding to a 32-bit boundary.
const name = Buffer.from('Translation\0', 'utf16le');
const named = bytes.indexOf(name, at);
if (named < 0) {
  console.error(`${file} has no translation list in its version information`);
  process.exit(1);
}
const value = (named + name.length + 3) & ~3;
console.log(`${version} ${bytes.readUInt16LE(value)}`);
