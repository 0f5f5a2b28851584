// The support code catalogue, read from the same file the native program embeds,
// and the rules that turn any failure code into one the support store keeps.
import catalogueDocument from '../support-codes.json';

export const UNEXPECTED_FAILURE = 'UNEXPECTED_FAILURE';
export const UNEXPECTED_UNMAPPED = 'UNEXPECTED_UNMAPPED';
/** Group of the ledger-restore codes: accepted natively, never reported as a raw code. */
export const MAPPED_GROUP = 'mapped';

/**
 * Every catalogue code with its group, in the document's order. A Map, so that
 * names such as "constructor" or "__proto__" never match by inheritance.
 */
export const supportCodeTable: ReadonlyMap<string, string> = new Map(
  Object.entries(catalogueDocument.codes),
);

/** The code's group, or undefined when the value is not a catalogue code. */
export function supportCodeGroup(code: unknown): string | undefined {
  return typeof code === 'string' ? supportCodeTable.get(code) : undefined;
}

/** True when the value is a catalogue code, compared exactly (no normalising). */
export function isSupportCode(code: unknown): code is string {
  return supportCodeGroup(code) !== undefined;
}

const WELL_FORMED = /^[A-Z0-9_]{3,64}$/;

/** True for a string of 3 to 64 characters, each one of A-Z, 0-9 and "_". */
export function isWellFormedCode(code: unknown): code is string {
  return typeof code === 'string' && WELL_FORMED.test(code);
}

/**
 * The code the native support store keeps for a text: UNEXPECTED_FAILURE when it
 * is not well formed, the text itself when it is a catalogue code (the group
 * "mapped" included), otherwise UNEXPECTED_UNMAPPED.
 */
export function normalizeSupportCode(code: string): string {
  if (!isWellFormedCode(code)) return UNEXPECTED_FAILURE;
  return supportCodeTable.has(code) ? code : UNEXPECTED_UNMAPPED;
}

/**
 * The code a failure report carries for an error's raw `code` member (any value):
 * a catalogue code outside the group "mapped" as it stands; any other well-formed
 * string UNEXPECTED_UNMAPPED (so a ledger-restore code sent as a plain error code
 * is not trusted); anything else UNEXPECTED_FAILURE. Ledger-restore failure values
 * are mapped by their own table before this rule applies.
 */
export function reportCodeOf(code: unknown): string {
  if (!isWellFormedCode(code)) return UNEXPECTED_FAILURE;
  const group = supportCodeTable.get(code);
  return group !== undefined && group !== MAPPED_GROUP ? code : UNEXPECTED_UNMAPPED;
}
