// Base64url without padding (RFC 4648 URL- and file-name-safe alphabet), with the same
// strict decoding as the native side: the only text accepted is the encoder's own.

const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const values = new Map<string, number>([...alphabet].map((c, i) => [c, i]));

export type Base64Refusal = 'bad_character' | 'bad_length' | 'noncanonical_bits';

export class Base64Error extends Error {
  constructor(readonly reason: Base64Refusal) {
    super(`base64url text refused: ${reason}`);
    this.name = 'Base64Error';
  }
}

export function base64urlEncode(bytes: Uint8Array): string {
  let out = '';
  let i = 0;
  for (; i + 3 <= bytes.length; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[v >> 18] + alphabet[(v >> 12) & 63] + alphabet[(v >> 6) & 63] + alphabet[v & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const v = bytes[i] << 16;
    out += alphabet[v >> 18] + alphabet[(v >> 12) & 63];
  } else if (rest === 2) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[v >> 18] + alphabet[(v >> 12) & 63] + alphabet[(v >> 6) & 63];
  }
  return out;
}

// The bytes of the text; throws Base64Error for a character outside the alphabet
// (padding included), a length no encoding has, or non-zero unused trailing bits.
export function base64urlDecode(text: string): Uint8Array {
  const out: number[] = [];
  let acc = 0;
  let bits = 0;
  for (const ch of text) {
    const v = values.get(ch);
    if (v === undefined) throw new Base64Error('bad_character');
    acc = ((acc << 6) | v) & 0xffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  if (text.length % 4 === 1) throw new Base64Error('bad_length');
  if (bits > 0 && (acc & ((1 << bits) - 1)) !== 0) throw new Base64Error('noncanonical_bits');
  return Uint8Array.from(out);
}
