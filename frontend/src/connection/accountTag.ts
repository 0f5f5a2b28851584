// The account tag: a short, stable name for the seller's KREAM account that lets the
// ask screens keep one account's local lists apart from another's without keeping
// the account name itself.
import type { SavedAccount } from './connectionAdapter';

export const UNSAVED_ACCOUNT_TAG = 'unsaved';

const hex8 = (value: number) => (value >>> 0).toString(16).padStart(8, '0');

/**
 * "k" and two 8-digit lowercase hexadecimal hashes over the UTF-16 code units of the
 * trimmed, lower-cased name: 32-bit FNV-1a, and a second multiply-xorshift hash seeded
 * with 1523705862 (each unit XORed in, times 2246822507, then XOR with itself >>> 13).
 */
export function accountTagOf(username: string): string {
  const name = username.trim().toLowerCase();
  let fnv = 2166136261;
  let mix = 1523705862;
  for (let i = 0; i < name.length; i += 1) {
    const unit = name.charCodeAt(i);
    fnv = Math.imul(fnv ^ unit, 16777619) >>> 0;
    mix = Math.imul(mix ^ unit, 2246822507) >>> 0;
    mix = (mix ^ (mix >>> 13)) >>> 0;
  }
  return `k${hex8(fnv)}${hex8(mix)}`;
}

/** The tag of a saved-account reply: only a saved and confirmed account has its own. */
export function accountTagFor(account: SavedAccount | null): string {
  if (account && account.saved && account.confirmed === true && account.username !== null) {
    return accountTagOf(account.username);
  }
  return UNSAVED_ACCOUNT_TAG;
}
