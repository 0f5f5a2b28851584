// The collection's words: the Korean sentence of each failure code, the short labels
// of the codes, phases and categories, and the code groups the runner decides by. A
// code that is not a key of the message table is shown, and passed on, as
// COLLECTION_INTERNAL.

export const COLLECTION_MESSAGES: Readonly<Record<string, string>> = Object.freeze({
  COLLECTION_CONNECTION_REQUIRED: '먼저 NIVRA와 KREAM 계정을 연결하고 확인해 주세요.',
  AUTH_REQUIRED: '회원과 KREAM 계정을 다시 확인해 주세요.',
  WORK_BUSY: '다른 연결 작업이 진행 중입니다. 잠시 뒤 다시 확인해 주세요.',
  COLLECTION_CLOCK_INVALID: '확인 시각이 바뀌어 읽기를 멈췄습니다. 시간을 확인한 뒤 새로 시작해 주세요.',
  COLLECTION_PAGE_LIMIT: '수집 자료가 허용한 저장 범위를 넘었습니다. 전체 완료로 처리하지 않습니다.',
  COLLECTION_CHECKPOINT_CONFLICT: '저장한 페이지와 이어받기 자료가 다릅니다. 새로 읽어 확인해 주세요.',
  COLLECTION_STORAGE_UNCERTAIN: '페이지 저장 결과를 확정하지 못했습니다. 연결과 저장 상태를 다시 확인해 주세요.',
  COLLECTION_LEDGER_CONFLICT: '원장 내용이 바뀌었습니다. 저장한 페이지를 보존하고 반영 상태를 다시 확인합니다.',
  COLLECTION_LEDGER_LIMIT: '원장 저장 한도를 넘었습니다. 저장한 페이지와 검토 자료를 확인해 주세요.',
  COLLECTION_LEDGER_UNCERTAIN: '장부 저장 결과를 확정하지 못했습니다. 연결과 저장 결과를 다시 확인해 주세요.',
  COLLECTION_INVALID_REQUEST: '수집 요청을 확인하지 못했습니다. 다시 시도해 주세요.',
  COLLECTION_INVALID_INPUT: '수집 요청을 확인하지 못했습니다. 다시 시도해 주세요.',
  COLLECTION_NOT_FOUND: '이어받을 수집 작업을 찾지 못했습니다. 새로 시작해 주세요.',
  COLLECTION_BUSY: '다른 연결 작업이 진행 중입니다. 잠시 뒤 다시 확인해 주세요.',
  COLLECTION_STALE: '연결이 바뀌어 이전 작업을 이어받을 수 없습니다. 새로 시작해 주세요.',
  COLLECTION_CANCELLED: '자료 읽기를 중단했습니다. 이미 저장한 페이지는 보존합니다.',
  COLLECTION_IDLE_EXPIRED: '수집 자료의 보관 시간이 지났습니다. 자료 읽기를 새로 시작해 주세요.',
  COLLECTION_NEEDS_CHECK: '수집한 자료를 추가로 확인해야 합니다. 전체 수집 완료는 아닙니다.',
  COLLECTION_KREAM_LOGIN_EXPIRED:
    'KREAM 로그인 시간이 끝나 읽기를 멈췄습니다. 다시 로그인하면 자동으로 다시 읽습니다. 읽기를 시작한 지 12시간 안이고 마지막 저장이 30분 안이면 읽은 곳부터 이어 읽고, 아니면 처음부터 읽습니다.',
  COLLECTION_KREAM_PAGE_LOST:
    'NIVRA의 KREAM 창이 KREAM 화면이 아닌 곳에 있어 읽기를 멈췄습니다. 그 창을 KREAM 화면으로 되돌린 뒤 다시 읽어 주세요. 로그인이 끝난 것은 아닙니다. 이미 저장한 자료는 보존합니다.',
  COLLECTION_KREAM_AUTH_REQUIRED:
    'KREAM 로그인이 만료되어 저장된 계정으로 다시 로그인하려 했지만 KREAM이 로그인을 끝내지 않았습니다. 추가 인증이나 보안 확인일 수 있습니다. NIVRA가 띄운 Chrome 창에서 로그인·인증을 마친 뒤 ' +
    '"KREAM 로그인"' +
    ' 버튼을 누르면 이어서 읽습니다. 저장한 계정은 지우지 않았습니다.',
  COLLECTION_KREAM_RELOGIN_STOPPED:
    'KREAM 로그인이 만료되었고 저장된 계정으로 다시 로그인하는 자동 시도를 멈췄습니다(시도 한도에 걸림). 직접 로그인하면 이어서 읽습니다. 읽기를 시작한 지 12시간 안이고 마지막 저장이 30분 안이면 읽은 곳부터 이어 읽습니다.',
  COLLECTION_KREAM_BROWSER_CLOSED:
    'NIVRA가 띄운 Chrome과 연결이 끊겨 읽기를 멈췄습니다. 창이 닫혔거나 Chrome이 종료됐을 수 있습니다. 저장된 계정이 있으면 앱이 새 Chrome으로 다시 로그인하고, 없으면 직접 로그인하면 읽던 곳부터 이어 읽습니다. 이미 저장한 자료는 그대로입니다.',
  COLLECTION_PAGE_NEEDS_CHECK: '페이지 자료를 확인하지 못했습니다. 전체 수집 완료로 처리하지 않습니다.',
  COLLECTION_REPLAY_CONFLICT:
    '읽는 동안 KREAM 목록이 계속 바뀌어 읽기를 멈췄습니다. 잠시 뒤 다시 시도해 주세요. 이미 확인한 다른 목록은 그대로 보존합니다.',
  COLLECTION_RATE_LIMITED: 'KREAM 요청 대기가 길어져 읽기를 멈췄습니다. 잠시 뒤 다시 시도해 주세요.',
  COLLECTION_INTERNAL: '자료 읽기 상태를 확인하지 못했습니다. 다시 확인해 주세요.',
  COLLECTION_NETWORK: '서버 응답을 받지 못했습니다. 연결을 확인해 주세요.',
  COLLECTION_INVALID_PAGE: '페이지 응답을 확인하지 못했습니다. 자료를 다시 확인해 주세요.',
  COLLECTION_BUDGET_PAUSED: '이번 읽기 구간을 저장하고 멈췄습니다. 이어서 확인할 수 있습니다.',
  COLLECTION_TOTAL_BASIS_UNPROVEN: '전체 건수를 확인하지 못했습니다. 저장한 자료는 전체 완료와 구분합니다.',
  COLLECTION_TRAVERSAL_UNPROVEN: '전체 조회를 확인할 근거가 부족합니다. 저장한 자료를 보존하고 새로 읽어 확인해 주세요.',
  COLLECTION_UNAVAILABLE: '판매 자료 읽기는 설치된 NIVRA 앱에서 사용할 수 있습니다.',
  COLLECTION_INVALID_RESPONSE: '수집 상태를 안전하게 확인하지 못했습니다. 다시 확인해 주세요.',
  SCOPE_MISMATCH: '작업공간이 바뀌었습니다. 현재 공간에서 다시 확인해 주세요.',
});

export const COLLECTION_INTERNAL = 'COLLECTION_INTERNAL';
export const COLLECTION_INVALID_RESPONSE = 'COLLECTION_INVALID_RESPONSE';
export const COLLECTION_INVALID_REQUEST = 'COLLECTION_INVALID_REQUEST';
export const COLLECTION_UNAVAILABLE = 'COLLECTION_UNAVAILABLE';
export const COLLECTION_STALE = 'COLLECTION_STALE';
export const COLLECTION_NEEDS_CHECK = 'COLLECTION_NEEDS_CHECK';
export const COLLECTION_REPLAY_CONFLICT = 'COLLECTION_REPLAY_CONFLICT';

const KNOWN: ReadonlySet<string> = new Set(Object.keys(COLLECTION_MESSAGES));

/** True when the value is a key of the message table (compared exactly). */
export function isCollectionCode(code: unknown): code is string {
  return typeof code === 'string' && KNOWN.has(code);
}

/** The code itself when the table knows it; else COLLECTION_INTERNAL. */
export function knownCollectionCode(code: unknown): string {
  return isCollectionCode(code) ? code : COLLECTION_INTERNAL;
}

/** The sentence of a code; COLLECTION_INTERNAL's for a code the table does not know. */
export function collectionMessage(code: string | null | undefined): string {
  return COLLECTION_MESSAGES[knownCollectionCode(code)];
}

/** Codes a status may carry without anything to show: a pause, a cancel, an unproven total. */
export const QUIET_CODES: ReadonlySet<string> = new Set([
  'COLLECTION_BUDGET_PAUSED',
  'COLLECTION_TOTAL_BASIS_UNPROVEN',
  'COLLECTION_CANCELLED',
]);

/**
 * Codes of a run that broke off because the connection or the KREAM sign-in went away;
 * after a new sign-in the runner starts such a run again by itself.
 */
export const BREAK_CODES: ReadonlySet<string> = new Set([
  'COLLECTION_CONNECTION_REQUIRED',
  'COLLECTION_KREAM_LOGIN_EXPIRED',
  'COLLECTION_KREAM_AUTH_REQUIRED',
  'COLLECTION_KREAM_RELOGIN_STOPPED',
  'COLLECTION_KREAM_BROWSER_CLOSED',
]);

const SHORT_LABELS: Readonly<Record<string, string>> = {
  COLLECTION_RATE_LIMITED: 'KREAM 요청 대기',
  COLLECTION_NETWORK: '서버 응답 없음',
  COLLECTION_INVALID_PAGE: '받은 자료 확인 필요',
  COLLECTION_PAGE_NEEDS_CHECK: '받은 자료 확인 필요',
  COLLECTION_NEEDS_CHECK: '계정 확인 필요',
  AUTH_REQUIRED: '계정 확인 필요',
  COLLECTION_KREAM_LOGIN_EXPIRED: 'KREAM 로그인 시간 끝남',
  COLLECTION_KREAM_PAGE_LOST: 'KREAM 창이 다른 화면에 있음',
  COLLECTION_KREAM_AUTH_REQUIRED: 'KREAM 추가 인증 필요',
  COLLECTION_KREAM_RELOGIN_STOPPED: '자동 재로그인 한도',
  COLLECTION_KREAM_BROWSER_CLOSED: 'KREAM Chrome 연결 끊김',
  COLLECTION_CONNECTION_REQUIRED: '연결 확인 필요',
  COLLECTION_STALE: '연결이 바뀜',
  COLLECTION_REPLAY_CONFLICT: '목록이 계속 바뀜',
  COLLECTION_TRAVERSAL_UNPROVEN: '전체 확인 근거 부족',
  COLLECTION_CHECKPOINT_CONFLICT: '저장 자료 불일치',
  COLLECTION_IDLE_EXPIRED: '이어받기 기한 지남',
  COLLECTION_STORAGE_UNCERTAIN: '저장 확인 필요',
  COLLECTION_LEDGER_UNCERTAIN: '저장 확인 필요',
  COLLECTION_LEDGER_CONFLICT: '저장 자료가 바뀜',
  COLLECTION_LEDGER_LIMIT: '저장 한도 초과',
  COLLECTION_PAGE_LIMIT: '저장 한도 초과',
  WORK_BUSY: '다른 작업 중',
};

/** The few words the freshness line uses for a code; "원인 확인 필요" for others. */
export function shortCodeLabel(code: string | null): string {
  return (code !== null && Object.hasOwn(SHORT_LABELS, code) ? SHORT_LABELS[code] : undefined) ?? '원인 확인 필요';
}

export const PHASES = [
  'idle',
  'verifying',
  'revalidating',
  'readingList',
  'readingDetail',
  'savingPage',
  'validatingWhole',
  'savingLedger',
  'complete',
  'pausedBudget',
  'waitingRate',
  'needsCheck',
  'cancelling',
  'cancelled',
  'failed',
] as const;
export type CollectionPhase = (typeof PHASES)[number];

export const PHASE_LABELS: Readonly<Record<CollectionPhase, string>> = {
  idle: '읽기 전',
  verifying: '회원·계정 확인 중',
  revalidating: '이전 페이지 재확인 중',
  readingList: '목록 읽는 중',
  readingDetail: '상세 확인 중',
  savingPage: '페이지 저장 중',
  validatingWhole: '전체 조회 재확인 중',
  savingLedger: '장부에 저장 중',
  complete: '전체 조회 재확인 완료',
  pausedBudget: '읽기 구간 일시 중지',
  waitingRate: '서버 요청으로 대기 중',
  needsCheck: '추가 확인 필요',
  cancelling: '중단 요청 처리 중',
  cancelled: '읽기 중단됨',
  failed: '읽기 확인 실패',
};

/** Phases in which a run works and the runner polls every 1,500 ms. */
export const ACTIVE_PHASES: ReadonlySet<CollectionPhase> = new Set([
  'verifying',
  'revalidating',
  'readingList',
  'readingDetail',
  'savingPage',
  'validatingWhole',
  'savingLedger',
  'cancelling',
]);

export const CATEGORIES = [
  'selling_bidding',
  'selling_pending',
  'selling_finished',
  'inventory_shipment_required',
  'inventory_shipped',
  'inventory_in_transit',
  'inventory_sold_pending',
  'inventory_payout_completed',
  'inventory_in_stock',
] as const;
export type CollectionCategory = (typeof CATEGORIES)[number];

export const CATEGORY_LABELS: Readonly<Record<CollectionCategory, string>> = {
  selling_bidding: '일반판매 입찰',
  selling_pending: '일반판매 진행',
  selling_finished: '일반판매 종료',
  inventory_shipment_required: '보관 발송 필요',
  inventory_shipped: '보관 발송 완료',
  inventory_in_transit: '보관 입고 중',
  inventory_sold_pending: '보관 판매 진행',
  inventory_payout_completed: '보관 정산 완료',
  inventory_in_stock: '보관 재고',
};
