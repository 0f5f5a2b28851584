// Date and time texts as native replies carry them, checked by form and by calendar,
// and the Korean-time (UTC+9) calendar the sales screens count by.

const DATE = /^([0-9]{4})-([0-9]{2})-([0-9]{2})$/;
const DATE_TIME_STRICT = /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.[0-9]{1,9})?(?:Z|[+-]([0-9]{2}):([0-9]{2}))$/;
const DATE_TIME_LOOSE = /^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?(?:Z|[+-][0-9]{2}:[0-9]{2})$/;
const LEDGER_DATE_TIME = /^([0-9]{4}-[0-9]{2}-[0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.[0-9]{1,9})?(?:[Zz]|[+-]([0-9]{2}):([0-9]{2}))$/;

// setUTCFullYear keeps years below 100 as they are (Date.UTC would read them as 19xx).
function daysInMonth(year: number, month: number): number {
  const last = new Date(0);
  last.setUTCFullYear(year, month, 0);
  return last.getUTCDate();
}

function isCalendarDay(year: string, month: string, day: string): boolean {
  const m = Number(month);
  const d = Number(day);
  return m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(Number(year), m);
}

/** YYYY-MM-DD naming a real calendar day. */
export function isDateText(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const match = DATE.exec(value);
  return match !== null && isCalendarDay(match[1], match[2], match[3]);
}

/**
 * An RFC 3339 date-time: a real calendar day, "T", hour below 24, minute and second
 * below 60, an optional fraction of 1 to 9 digits, "Z" or a ±HH:MM offset, and a value
 * the platform's date parser accepts.
 */
export function isRfc3339(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const m = DATE_TIME_STRICT.exec(value);
  if (!m || !isCalendarDay(m[1], m[2], m[3])) return false;
  if (Number(m[4]) > 23 || Number(m[5]) > 59 || Number(m[6]) > 59) return false;
  if (m[7] !== undefined && (Number(m[7]) > 23 || Number(m[8]) > 59)) return false;
  return !Number.isNaN(Date.parse(value));
}

/** The date-time form of the holdings read: form and parser only, a fraction of any length. */
export function isParsableDateTime(value: unknown): value is string {
  return typeof value === 'string' && DATE_TIME_LOOSE.test(value) && !Number.isNaN(Date.parse(value));
}

/**
 * A ledger date-time: a calendar day, "T" or "t", HH:MM:SS with hour ≤ 23, minute ≤ 59
 * and second ≤ 60 (60 only at minute 59), an optional fraction of 1 to 9 digits, and "Z",
 * "z" or a ±HH:MM offset with hour ≤ 23 and minute ≤ 59.
 */
export function isLedgerDateTime(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const m = LEDGER_DATE_TIME.exec(value);
  if (!m || !isDateText(m[1])) return false;
  const [hour, minute, second] = [Number(m[2]), Number(m[3]), Number(m[4])];
  if (hour > 23 || minute > 59 || second > 60 || (second === 60 && minute !== 59)) return false;
  return m[5] === undefined || (Number(m[5]) <= 23 && Number(m[6]) <= 59);
}

/** The Korean-time month (YYYY-MM) and year (YYYY) of an instant: now + 9 hours, read in UTC. */
export function kstPeriod(now: number): { month: string; year: string } {
  const shifted = new Date(now + 9 * 3_600_000);
  const year = String(shifted.getUTCFullYear()).padStart(4, '0');
  return { year, month: `${year}-${String(shifted.getUTCMonth() + 1).padStart(2, '0')}` };
}
