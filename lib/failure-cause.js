'use strict';
// A plain cause for the module's decoding errors, for the command and the
// plugins to add after the module's own message, which stays as it is.
// LodePNG's texts speak of its internals ("checking CRC can be disabled",
// "the END symbol 256 in the Huffman tree"); a user wants to know what is
// wrong with the file.

const CAUSES = [
  [[27, 30], 'the file is cut short'],
  [[10, 23, 53, 64, 91], 'the image data is cut short or damaged'],
  [[28, 29], 'the file is not a PNG image'],
  [[57], "a chunk's checksum is wrong"],
  [[58], "the image data's checksum is wrong"],
  [[48], 'the file is empty'],
  [[11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 49, 50, 51, 52, 54, 55, 95],
    'the image data is damaged'],
  [[31, 32, 33, 34, 37, 92, 93, 94, 105], "the image's header is invalid"],
  [[35, 36, 38, 39, 40, 41, 42, 43, 44, 45, 63, 69, 73, 74, 96, 97, 98, 99, 103, 106, 114, 115],
    'a chunk of the file is invalid'],
  [[83], 'there was not enough memory for the image'],
];

const CAUSE_OF_CODE = new Map(CAUSES.flatMap(([codes, cause]) => codes.map((code) => [code, cause])));

// The cause of a module error message, or null when it names none we know.
function plainCause(message) {
  const match = /^Decoding error (\d+):/.exec(String(message));
  return (match && CAUSE_OF_CODE.get(Number(match[1]))) || null;
}

// The message with its plain cause after it, when there is one.
function withPlainCause(message) {
  const cause = plainCause(message);
  return cause ? `${message} (${cause})` : String(message);
}

module.exports = { plainCause, withPlainCause };
