// SHA-256 digests computed in the page, byte for byte the same as the native side's:
// plain digests of bytes or UTF-8 text, and domain digests, the SHA-256 of the compact
// JSON array ["tag", e1, e2, ...]. Both use WebCrypto, present in WebKitGTK and Node.

const encoder = new TextEncoder();

// True when the text has no unpaired surrogate, i.e. it has an exact UTF-8 form.
// The native side refuses text that is not valid UTF-8, so the page refuses it too
// instead of letting TextEncoder or JSON.stringify substitute something.
function wellFormed(text: string): boolean {
  return !/[\uD800-\uDFFF]/u.test(text);
}

function toHex(bytes: Uint8Array): string {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

// Lowercase hex SHA-256 of the bytes, or of the UTF-8 bytes of the text.
// Rejects text with an unpaired surrogate.
export async function sha256Hex(input: Uint8Array | string): Promise<string> {
  if (typeof input === 'string' && !wellFormed(input)) {
    throw new TypeError('text is not well-formed Unicode');
  }
  const bytes = typeof input === 'string' ? encoder.encode(input) : new Uint8Array(input);
  return toHex(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)));
}

// An object key that JavaScript moves in front of the others whatever the written order.
const arrayIndexKey = /^(?:0|[1-9][0-9]*)$/;

// Checks each value JSON.stringify visits, so that what it writes is what the native
// writer writes: strings and keys well-formed, integers only and exact, no member that
// stringify would drop silently, and member order as written.
function checkedValue(this: unknown, key: string, value: unknown): unknown {
  if (!wellFormed(key)) throw new TypeError('member name is not well-formed Unicode');
  switch (typeof value) {
    case 'string':
      if (!wellFormed(value)) throw new TypeError('text is not well-formed Unicode');
      return value;
    case 'number':
      if (!Number.isSafeInteger(value)) throw new TypeError(`not an exact integer: ${value}`);
      return value;
    case 'boolean':
      return value;
    case 'object':
      if (value !== null && !Array.isArray(value)) {
        for (const name of Object.keys(value)) {
          if (arrayIndexKey.test(name)) throw new TypeError(`member order not kept for "${name}"`);
        }
      }
      return value;
    default:
      // undefined, functions and symbols would vanish; nested bigints have no JSON form here.
      throw new TypeError(`no JSON form for a ${typeof value}`);
  }
}

// The compact JSON text of one element. A bigint (for 64-bit values past 2^53) is
// accepted as a whole element and written in decimal.
function elementText(value: unknown): string {
  if (typeof value === 'bigint') return value.toString();
  return JSON.stringify(value, checkedValue);
}

// The compact JSON array ["tag", ...elements] exactly as the native side streams it.
// JSON.stringify escapes as the native writer does for well-formed text: only '"', '\',
// and control characters (\b \f \n \r \t, else \u00xx in lower case); '/', U+007F and
// all other text are written raw. Objects keep their members in insertion order.
// Throws TypeError for a value the native writer would not write the same way.
export function domainArrayText(tag: string, elements: readonly unknown[]): string {
  return `[${[tag, ...elements].map(elementText).join(',')}]`;
}

// Lowercase hex domain digest. Rejects as domainArrayText throws.
export async function domainDigest(tag: string, elements: readonly unknown[]): Promise<string> {
  return sha256Hex(domainArrayText(tag, elements));
}
