// The texts the collection panel, the sync pill and the first-read card show, built from
// a runner snapshot and the present time. Status times are epoch seconds; the texts use
// the connection panel's short and relative time rules after conversion to milliseconds.
import { relativeTime, shortTime } from '../connection/relativeTime';
import type { CollectionStatus } from './collectionAdapter';
import {
  ACTIVE_PHASES,
  collectionMessage,
  COLLECTION_REPLAY_CONFLICT,
  PHASE_LABELS,
  QUIET_CODES,
  shortCodeLabel,
} from './collectionMessages';
import type { RunnerSnapshot } from './collectionRunner';

const two = (n: number) => String(n).padStart(2, '0');
const ms = (seconds: number) => seconds * 1000;

/** The local clock time "HH:MM" of an epoch-seconds instant. */
export function clockTime(seconds: number): string {
  const at = new Date(ms(seconds));
  return `${two(at.getHours())}:${two(at.getMinutes())}`;
}

/** The short date-time of an epoch-seconds instant. */
export function shortDateTime(seconds: number, now: number): string {
  return shortTime(ms(seconds), now);
}

/** The relative time of an epoch-seconds instant (or of none). */
export function relativeSeconds(seconds: number | null, now: number): string {
  return relativeTime(seconds === null ? null : ms(seconds), now);
}

/** "곧", "1분 안", "{m}분 뒤" or "{h}시간 뒤" for a planned epoch-seconds instant. */
export function dueText(seconds: number, now: number): string {
  const left = ms(seconds) - now;
  if (left <= 0) return '곧';
  if (left < 60_000) return '1분 안';
  if (left < 3_600_000) return `${Math.ceil(left / 60_000)}분 뒤`;
  return `${Math.round(left / 3_600_000)}시간 뒤`;
}

const waitingOf = (status: CollectionStatus) => status.phase === 'waitingRate' && status.idleExpiresAt !== null;

/**
 * The sentence for a status's error code: the broken-connection text for a run that
 * stopped for the connection, the detail text for repeated detail failures, else the
 * code's message.
 */
export function statusMessage(status: CollectionStatus): string {
  const code = status.errorCode;
  if (code === 'COLLECTION_CONNECTION_REQUIRED' && status.id !== null) {
    return '읽는 도중 연결이 끊겨 수집을 멈췄습니다. 다시 로그인하면 자동으로 다시 읽습니다.';
  }
  if (code === 'COLLECTION_NETWORK' && status.sameDetailFailures >= 3) {
    return 'KREAM이 거래 상세를 계속 주지 않아 멈췄습니다. 이미 읽은 자료는 그대로 보존합니다. 잠시 뒤 다시 시도해 주세요.';
  }
  return collectionMessage(code ?? 'COLLECTION_NEEDS_CHECK');
}

/** The message the panel's error box shows, or null. */
export function panelError(snapshot: RunnerSnapshot): string | null {
  if (snapshot.error !== null) return snapshot.error;
  const { status } = snapshot;
  if (status.errorCode === null || waitingOf(status) || QUIET_CODES.has(status.errorCode)) return null;
  return statusMessage(status);
}

/** A whole re-read of a completed collection failed (and no wait is under way). */
function wholeRereadFailed(status: CollectionStatus): boolean {
  return (
    status.lastCheckedAt !== null &&
    status.errorCode !== null &&
    (status.phase === 'failed' || status.phase === 'needsCheck' || status.phase === 'waitingRate') &&
    !waitingOf(status)
  );
}

/** The freshness line of a completed collection, or null when there is nothing to say. */
export function freshnessLine(status: CollectionStatus, now: number): string | null {
  if (status.refreshing) return '최신 거래 확인 중';
  if (status.refreshErrorCode !== null) {
    const label = shortCodeLabel(status.refreshErrorCode);
    return status.nextCheckAt !== null ? `확인 실패 · ${label} · ${clockTime(status.nextCheckAt)} 재시도` : `확인 실패 · ${label} · 다시 시도 필요`;
  }
  if (wholeRereadFailed(status)) {
    return `전체 다시 읽기 실패 · ${shortCodeLabel(status.errorCode)} · 마지막 확인 ${relativeSeconds(status.lastCheckedAt, now)}`;
  }
  if (status.lastCheckedAt === null) return null;
  const next = status.nextCheckAt !== null ? ` · 다음 확인 ${dueText(status.nextCheckAt, now)}` : '';
  return `마지막 확인 ${relativeSeconds(status.lastCheckedAt, now)}${next}`;
}

export interface PanelStateLine {
  state: string;
  /** The phase label beside the state when it reads differently. */
  phase: string | null;
  total: string;
}

/** The first line of the panel: the state, the phase and the total note. */
export function panelStateLine(snapshot: RunnerSnapshot): PanelStateLine {
  const { status, mode } = snapshot;
  let state: string;
  if (panelError(snapshot) !== null) state = '자료 읽기 확인 필요';
  else if (mode === 'complete') state = status.unresolvedRows > 0 ? `완료 · 상세를 못 받은 거래 ${status.unresolvedRows}건` : '읽기 완료';
  else if (status.phase === 'pausedBudget') state = '잠시 멈춤';
  else if (mode === 'waiting') state = status.errorCode === COLLECTION_REPLAY_CONFLICT ? '목록이 바뀌어 다시 읽는 중' : 'KREAM 요청 대기 중';
  else if (ACTIVE_PHASES.has(status.phase)) state = `읽는 중 · ${status.pagesStored}페이지`;
  else state = PHASE_LABELS[status.phase];
  const phase = PHASE_LABELS[status.phase];
  return {
    state,
    phase: phase === state ? null : phase,
    total: mode === 'complete' ? '서버 집계 건수의 뜻 미확인' : '전체 건수 미확인',
  };
}

/** The note under the panel's counts for the phase, or null. */
export function panelNote(status: CollectionStatus, now: number): string | null {
  if (status.phase === 'pausedBudget') return '이번 읽기 구간을 저장했습니다. 5초 쉬고 자동으로 이어 읽습니다.';
  if (waitingOf(status)) {
    const text =
      status.errorCode === COLLECTION_REPLAY_CONFLICT
        ? '읽는 동안 KREAM 목록이 계속 바뀌었습니다. 잠시 쉰 뒤 그 목록만 처음부터 다시 읽습니다.'
        : 'KREAM 요청 대기 중입니다. 잠시 뒤 저절로 이어서 읽습니다.';
    return `${text} (${shortDateTime(status.idleExpiresAt as number, now)}쯤 다시 읽기)`;
  }
  if (status.phase === 'waitingRate') return 'KREAM 서버 대기가 길어 자동 읽기를 멈췄습니다. 잠시 뒤 다시 시도를 눌러 주세요.';
  if (status.phase === 'cancelling') return '중단 완료를 확인하고 있습니다. 이미 저장한 페이지는 보존합니다.';
  if (status.phase === 'needsCheck') {
    const head = status.cursorClosed ? '페이지 끝을 확인했지만 전체 건수는 확인하지 못했습니다.' : '확인되지 않은 자료가 남아 있습니다.';
    return `${head} 전체 완료로 처리하지 않습니다.`;
  }
  return null;
}

const RETRY_PHASES = new Set(['idle', 'cancelled', 'failed', 'needsCheck', 'complete']);
const NO_CANCEL_PHASES = new Set(['idle', 'cancelled', 'failed', 'needsCheck', 'cancelling', 'complete']);

export interface PanelButtons {
  /** "이어서 확인" instead of the start button. */
  resume: boolean;
  /** The start button's label and whether it may be pressed. */
  start: { label: string; enabled: boolean } | null;
  cancel: boolean;
  /** Every button is disabled while a request is open. */
  busy: boolean;
}

/** Which of the panel's buttons show, and how. */
export function panelButtons(snapshot: RunnerSnapshot): PanelButtons {
  const { status } = snapshot;
  const message = panelError(snapshot) !== null;
  const resume = status.canResume && !message;
  let start: PanelButtons['start'] = null;
  if (!resume) {
    const label = message
      ? '다시 시도'
      : status.phase === 'complete'
        ? '다시 읽기'
        : snapshot.requesting && status.id === null
          ? '읽기 요청 중'
          : '자료 읽기 시작';
    start = { label, enabled: message || RETRY_PHASES.has(status.phase) };
  }
  return {
    resume,
    start,
    cancel: status.id !== null && !NO_CANCEL_PHASES.has(status.phase),
    busy: snapshot.requesting,
  };
}

export interface PillText {
  text: string;
  /** The tooltip, when there is one. */
  title?: string;
  /** Offer "다시 시도". */
  retry: boolean;
  /** The state line for screen readers. */
  spoken: string;
}

/** The sync pill's text, or null when there is nothing to show (no run yet). */
export function pillText(snapshot: RunnerSnapshot, now: number): PillText | null {
  const { status, mode } = snapshot;
  switch (mode) {
    case 'reading':
      return { text: 'KREAM 동기화 중', title: `읽은 쪽 ${status.pagesStored}페이지`, retry: false, spoken: 'KREAM 동기화 중' };
    case 'complete': {
      let text: string;
      if (status.historyHold) text = '입찰·보관 재고 읽기 완료';
      else if (status.refreshing && status.lastCheckedAt !== null) text = `마지막 확인 ${relativeSeconds(status.lastCheckedAt, now)}`;
      else text = freshnessLine(status, now) ?? `읽기 완료 · ${relativeTime(snapshot.completedAt, now)}`;
      if (status.unresolvedRows > 0) text += ` · 상세 못 받은 거래 ${status.unresolvedRows}건`;
      const retry = wholeRereadFailed(status) && status.refreshErrorCode === null && !status.refreshing;
      return { text, retry, spoken: 'KREAM 자료 읽기 완료' };
    }
    case 'paused': {
      const head = status.historyHold ? '입찰·보관 재고 읽기 잠시 멈춤' : 'KREAM 자료 읽기 잠시 멈춤';
      return { text: `${head} · ${status.pagesStored}페이지`, retry: false, spoken: 'KREAM 자료 읽기 잠시 멈춤' };
    }
    case 'waiting': {
      const replay = status.errorCode === COLLECTION_REPLAY_CONFLICT;
      return {
        text: replay ? '목록이 바뀌어 다시 읽는 중 · 잠시 뒤 이어 읽기' : 'KREAM 요청 대기 중 · 잠시 뒤 이어 읽기',
        retry: false,
        spoken: replay ? '목록이 바뀌어 다시 읽는 중' : 'KREAM 요청 대기 중',
      };
    }
    case 'error':
      return { text: '자료 읽기 확인 필요', retry: true, spoken: '자료 읽기 확인 필요' };
    default:
      return null;
  }
}

export interface FirstReadCardText {
  title: string;
  /** Lines under the title, in order. */
  lines: string[];
  retry: boolean;
}

export const HOLDINGS_CHECKING = '이 계정의 연동 기록을 확인하고 있습니다.';

/**
 * The first-read card while the first sync of the sign-in is not done: null when it is
 * done or marketplace data is already stored (unless the read failed); only the
 * checking line while the stored holdings are still being checked.
 */
export function firstReadCard(
  snapshot: RunnerSnapshot,
  facts: { firstSyncDone: boolean; holdingsChecked: boolean; marketDataStored: boolean },
): FirstReadCardText | { checking: true } | null {
  if (facts.firstSyncDone) return null;
  if (!facts.holdingsChecked) return { checking: true };
  const { status, mode } = snapshot;
  if (mode === 'error') {
    return {
      title: 'KREAM 자료를 읽지 못했습니다',
      lines: [`${snapshot.error ?? statusMessage(status)} 직접 등록한 재고는 그대로 쓸 수 있습니다.`],
      retry: true,
    };
  }
  if (facts.marketDataStored) return null;
  const title =
    mode === 'paused'
      ? 'KREAM 자료 읽기를 잠시 멈췄습니다'
      : mode === 'waiting'
        ? 'KREAM 요청 대기 중 · 잠시 뒤 이어 읽기'
        : mode === 'reading'
          ? 'KREAM 자료를 처음 읽고 있습니다'
          : 'KREAM 자료 읽기를 준비하고 있습니다';
  const lines: string[] = [];
  if (mode === 'waiting') {
    lines.push('KREAM 서버가 요청을 잠시 기다리라고 해서 로그인을 유지한 채 쉬는 중입니다. 잠시 뒤 저절로 같은 지점부터 이어서 읽습니다.');
  }
  const restarted = mode === 'reading' && snapshot.resumedAfterBreak ? '읽는 도중 연결이 끊겼던 읽기를 다시 시작했습니다. ' : '';
  const rest = status.historyHold
    ? '읽는 동안에도 직접 등록한 재고는 그대로 쓸 수 있습니다. 입찰·보관 재고는 활성 목록 읽기가 끝나면 채워집니다. 판매내역 읽기는 보류 중입니다.'
    : '읽는 동안에도 직접 등록한 재고는 그대로 쓸 수 있습니다. KREAM 입찰·보관 재고와 판매 내역은 읽기가 끝나면 채워집니다.';
  lines.push(restarted + rest);
  return { title: status.pagesStored > 0 ? `${title} (진행 ${status.pagesStored}페이지)` : title, lines, retry: false };
}
