// Short and relative time texts in Korean, built by hand so they do not depend on the
// locale data of the web view.

const two = (n: number) => String(n).padStart(2, '0');

/**
 * "오전 9:05" on the same local day, "3월 4일 09:05" in the same year, else
 * "2024-03-04".
 */
export function shortTime(at: number, now: number): string {
  const when = new Date(at);
  const today = new Date(now);
  if (when.getFullYear() === today.getFullYear() && when.getMonth() === today.getMonth() && when.getDate() === today.getDate()) {
    const hours = when.getHours();
    return `${hours < 12 ? '오전' : '오후'} ${hours % 12 === 0 ? 12 : hours % 12}:${two(when.getMinutes())}`;
  }
  if (when.getFullYear() === today.getFullYear()) {
    return `${when.getMonth() + 1}월 ${when.getDate()}일 ${two(when.getHours())}:${two(when.getMinutes())}`;
  }
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())}`;
}

/** "방금", "{n}분 전", "{n}시간 전", else the short time; "아직 확인하지 않음" for none. */
export function relativeTime(at: number | null, now: number): string {
  if (at === null) return '아직 확인하지 않음';
  const elapsed = now - at;
  if (elapsed < 60_000) return '방금';
  if (elapsed < 3_600_000) return `${Math.floor(elapsed / 60_000)}분 전`;
  if (elapsed < 86_400_000) return `${Math.floor(elapsed / 3_600_000)}시간 전`;
  return shortTime(at, now);
}
