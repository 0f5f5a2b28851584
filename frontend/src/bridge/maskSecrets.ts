// Masks secrets in text before it enters an activity log. Four replacements, in this
// order, each applied to every occurrence: bearer credentials, JSON web tokens,
// key=value secrets (the key kept, the separator written as "="), e-mail addresses.

export const MASK = '[가림]';

const replacements: ReadonlyArray<readonly [RegExp, string]> = [
  [/\bbearer\s+[A-Za-z0-9._~+/=-]+/gi, MASK],
  [/\beyJ[A-Za-z0-9_-]{6,}(?:\.[A-Za-z0-9_-]+)*/g, MASK],
  [
    /\b(access_token|access-token|accesstoken|refresh_token|refresh-token|refreshtoken|token|cookie|session|sessionid|password|passwd)\s*[=:]\s*[^\s,;]*/gi,
    `$1=${MASK}`,
  ],
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, MASK],
];

/** The text with every secret the rules above recognise replaced by "[가림]". */
export function maskSecrets(text: string): string {
  let masked = text;
  for (const [pattern, replacement] of replacements) masked = masked.replace(pattern, replacement);
  return masked;
}
