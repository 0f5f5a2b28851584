// Small texts shared by the screens: amounts of won, labels and the version.

/** The version the front end shows. */
export const APP_VERSION = '2.0.7';

/** The workspaces and their labels, in the order they are offered. */
export const WORKSPACE_LABELS: ReadonlyArray<readonly [string, string]> = [
  ['lab-main', '내 재고'],
  ['lab-alt', '추가 작업공간'],
  ['lab-stress', '성능 검사'],
];

const INTEGER_TEXT = /^-?[0-9]+$/;

function groupDigits(digits: string): string {
  return digits.replace(/\B(?=(?:[0-9]{3})+$)/g, ',');
}

/**
 * An amount of won with a comma every three digits and "원": "미확인" for null. Text is
 * read as an integer of any size (amounts past 2^53 travel as text); a number is shown
 * with its integer digits. A value that is neither reads as unknown too.
 */
export function formatWon(value: number | bigint | string | null | undefined): string {
  let text: string;
  if (typeof value === 'bigint') text = value.toString();
  else if (typeof value === 'number' && Number.isFinite(value)) text = BigInt(Math.trunc(value)).toString();
  else if (typeof value === 'string' && INTEGER_TEXT.test(value.trim())) text = BigInt(value.trim()).toString();
  else return '미확인';
  const negative = text.startsWith('-');
  const grouped = groupDigits(negative ? text.slice(1) : text);
  return `${negative ? '-' : ''}${grouped}원`;
}

/** The label of the n-th (from 1) of `count` stored settlement scopes offered in a list. */
export function settlementScopeLabel(n: number, count: number): string {
  return count === 1 ? '저장된 정산 자료' : `저장된 정산 자료 ${n}번`;
}
