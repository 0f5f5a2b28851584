// The time texts of the inventory screens: the short and the relative time of an
// instant, the full tooltip time and the buy-date text, all in local time.

const two = (n: number) => String(n).padStart(2, '0');

/** Today's local date as YYYY-MM-DD (the default buy date). */
export function localToday(now: Date = new Date()): string {
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

/** "오전 9:05" today, "3월 4일 09:05" this year, else YYYY-MM-DD. */
export function shortTime(at: Date, now: Date = new Date()): string {
  if (at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate()) {
    const hours = at.getHours();
    const hour12 = hours % 12 === 0 ? 12 : hours % 12;
    return `${hours < 12 ? '오전' : '오후'} ${hour12}:${two(at.getMinutes())}`;
  }
  if (at.getFullYear() === now.getFullYear()) {
    return `${at.getMonth() + 1}월 ${at.getDate()}일 ${two(at.getHours())}:${two(at.getMinutes())}`;
  }
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
}

/** "방금", "{n}분 전", "{n}시간 전" or the short time; "미확인" for a text that is no time. */
export function relativeTime(text: string | null | undefined, now: Date = new Date()): string {
  if (text === null || text === undefined || text === '') return '아직 확인하지 않음';
  const at = Date.parse(text);
  if (Number.isNaN(at)) return '미확인';
  const elapsed = now.getTime() - at;
  if (elapsed < 60_000) return '방금';
  if (elapsed < 3_600_000) return `${Math.floor(elapsed / 60_000)}분 전`;
  if (elapsed < 86_400_000) return `${Math.floor(elapsed / 3_600_000)}시간 전`;
  return shortTime(new Date(at), now);
}

/** "2025년 1월 2일 오후 3:04:05" (the tooltip of a time). */
export function fullTime(at: Date): string {
  const hours = at.getHours();
  const hour12 = hours % 12 === 0 ? 12 : hours % 12;
  return `${at.getFullYear()}년 ${at.getMonth() + 1}월 ${at.getDate()}일 ${hours < 12 ? '오전' : '오후'} ${hour12}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

/** "{M}월 {D}일" for a buy date in the current year, else the date as stored. */
export function buyDateText(date: string, now: Date = new Date()): string {
  const match = /^([0-9]{4})-([0-9]{2})-([0-9]{2})$/.exec(date);
  if (!match || Number(match[1]) !== now.getFullYear()) return date;
  return `${Number(match[2])}월 ${Number(match[3])}일`;
}
