// Whole-won amounts that may pass 2^53: they travel as decimal texts and are read and
// added as big integers, so no digit is ever rounded away.

const DECIMAL = /^(?:0|-?[1-9][0-9]*)$/;

export const I64_MIN = -(2n ** 63n);
export const I64_MAX = 2n ** 63n - 1n;

/**
 * The value of a decimal integer text ("0", or an optional minus and a digit 1-9
 * followed by digits) of at most `maxLength` characters within [min, max]; undefined
 * for anything else ("-0", leading zeros, blanks, a sign "+", a number).
 */
export function readDecimal(value: unknown, min: bigint, max: bigint, maxLength = 20): bigint | undefined {
  if (typeof value !== 'string' || value.length > maxLength || !DECIMAL.test(value)) return undefined;
  const n = BigInt(value);
  return n >= min && n <= max ? n : undefined;
}

/** The sum of big integers (0 for none). */
export function sumBig(values: Iterable<bigint>): bigint {
  let total = 0n;
  for (const value of values) total += value;
  return total;
}
