// The Korean sentence for each failure code of the connection and sign-in. A code
// that is not a key here is shown, and passed on, as CONNECTION_INTERNAL. The
// collection's codes belong to the same table; the connection's own sentences for
// WORK_BUSY and SCOPE_MISMATCH take their place.
import { COLLECTION_MESSAGES } from '../collection/collectionMessages';

export const CONNECTION_MESSAGES: Readonly<Record<string, string>> = Object.freeze({
  ...COLLECTION_MESSAGES,
  ACCOUNT_STORAGE: '이 기기에서 계정을 저장하거나 불러오지 못했습니다. 계정을 직접 입력해 다시 로그인해 주세요.',
  ACCOUNT_NOT_SAVED: '저장된 계정이 없습니다. 계정을 다시 입력해 주세요.',
  ACCOUNT_STORAGE_UNSUPPORTED: '이 기기에서는 계정 저장을 아직 지원하지 않습니다.',
  CHROME_LOGIN_INPUT_INVALID: 'KREAM 이메일과 비밀번호를 확인해 주세요.',
  CHROME_LOGIN_PAGE_CHANGED: 'KREAM 로그인 화면이 바뀌어 입력을 중단했습니다.',
  CHROME_LOGIN_FORM_UNAVAILABLE: '로그인 화면의 입력칸 또는 버튼을 찾지 못했습니다. 잠시 후 다시 시도해 주세요.',
  CHROME_LOGIN_SUBMISSION_UNKNOWN: '로그인 제출 결과를 확인하지 못했습니다. 표시된 인증 창을 확인한 뒤 KREAM 로그인을 눌러주세요.',
  CHROME_LOGIN_ALREADY_SUBMITTED: '로그인은 이미 제출됐습니다. 표시된 인증 창에서 인증을 완료한 뒤 KREAM 로그인을 눌러주세요.',
  MEMBER_INVALID_INPUT: '아이디와 비밀번호를 확인해 주세요.',
  MEMBER_AUTH_REJECTED: 'NIVRA 로그인 정보를 확인해 주세요.',
  MEMBER_IDENTITY_CHANGED: '회원 신원이 바뀌었습니다. 다시 로그인해 주세요.',
  MEMBER_INVALID_RESPONSE: 'NIVRA 회원 신원을 확인하지 못했습니다.',
  MEMBER_REDIRECT_REJECTED: 'NIVRA 로그인 응답의 주소를 확인하지 못했습니다.',
  MEMBER_BODY_TOO_LARGE: 'NIVRA 응답을 안전한 크기로 확인하지 못했습니다.',
  MEMBER_TRANSPORT: 'NIVRA 서버에 연결하지 못했습니다. VPN을 켜 두셨다면 꺼 주시고, 네트워크를 확인해 주세요.',
  MEMBER_RATE_LIMITED: 'NIVRA 서버에서 잠시 대기를 요청했습니다.',
  MEMBER_SERVER_UNAVAILABLE: 'NIVRA 서버 응답을 기다린 뒤 다시 확인해 주세요.',
  MEMBER_SESSION_REVOKED: '회원 인증이 만료되었습니다. 다시 로그인해 주세요.',
  CHROME_NOT_FOUND: '설치된 Google Chrome을 찾지 못했습니다.',
  CHROME_DRIVER_UNAVAILABLE: 'Chrome 연결 도구를 준비하지 못했습니다. VPN을 켜 두셨다면 꺼 주세요. 이미 로그인했던 저장 계정이면 앱이 자동으로 다시 시도합니다. 계속되면 앱을 다시 켜 보고, 이전 연결 창이 남아 있는지와 네트워크를 확인해 주세요.',
  CHROME_LOGIN_REQUIRED: 'KREAM 인증을 완료한 뒤 다시 확인해 주세요.',
  CHROME_PAGE_NOT_KREAM: 'NIVRA의 KREAM 창이 KREAM 화면이 아닌 곳에 있어 로그인 상태를 읽지 못했습니다. 그 창을 KREAM 화면으로 되돌린 뒤 다시 확인해 주세요. 로그인이 끝난 것은 아닙니다.',
  CHROME_IDENTITY_CHANGED: 'KREAM 계정이 바뀌었습니다. 연결을 해제하고 다시 로그인해 주세요.',
  CHROME_INVALID_RESPONSE: 'KREAM 계정 신원을 확인하지 못했습니다.',
  CHROME_TRANSPORT: 'KREAM 연결 응답을 받지 못했습니다. 다시 확인해 주세요.',
  CHROME_CANCELLED: 'Chrome 연결 작업을 중단했습니다.',
  CHROME_UNSUPPORTED_PLATFORM: '이 운영체제의 Chrome 연결은 아직 지원되지 않습니다.',
  CHROME_VERSION_INVALID: '설치된 Chrome 버전을 확인하지 못했습니다.',
  CHROME_METADATA_INVALID: 'Chrome 연결 도구의 공식 버전 자료를 확인하지 못했습니다.',
  CHROME_DOWNLOAD_FAILED: 'Chrome 연결 도구를 내려받지 못했습니다. VPN을 켜 두셨다면 꺼 주세요.',
  CHROME_BODY_TOO_LARGE: 'Chrome 연결 응답이 허용 크기를 초과했습니다.',
  CHROME_ARCHIVE_INVALID: 'Chrome 연결 도구 파일을 안전하게 확인하지 못했습니다.',
  CHROME_CACHE_INVALID: '보관된 Chrome 연결 도구가 변경됐습니다. 연결을 중단했습니다.',
  CHROME_STORAGE: 'Chrome 연결에 필요한 전용 파일을 보관하지 못했습니다.',
  CHROME_DRIVER_START: 'Chrome 연결 도구를 시작하지 못했습니다. VPN을 켜 두셨다면 꺼 주세요.',
  CHROME_DRIVER_PROTOCOL: 'Chrome 연결 응답이 올바르지 않습니다. 다시 연결해 주세요.',
  CHROME_AUTH_REJECTED: 'KREAM 로그인 확인에 실패했습니다. 다시 로그인해 주세요.',
  CHROME_RATE_LIMITED: 'KREAM에서 잠시 대기를 요청했습니다.',
  CHROME_SERVER_UNAVAILABLE: 'KREAM 응답을 기다린 뒤 다시 확인해 주세요.',
  CHROME_SESSION_REVOKED: 'Chrome 연결이 종료됐습니다. 다시 연결해 주세요.',
  CONNECTION_MEMBER_REQUIRED: '먼저 NIVRA에 로그인해 주세요.',
  CONNECTION_CHROME_REQUIRED: '먼저 KREAM 로그인 창을 열어 주세요.',
  WORK_BUSY: '연결 작업이 진행 중입니다. 기다리거나 연결을 해제해 주세요.',
  SCOPE_MISMATCH: '작업공간이 바뀌었습니다. 새 공간에서 다시 연결해 주세요.',
  CONNECTION_CANCELLED: '연결 작업을 중단했습니다.',
  CONNECTION_UNAVAILABLE: '연결 기능은 설치된 NIVRA 앱에서 사용할 수 있습니다.',
  CONNECTION_INVALID_RESPONSE: '연결 상태를 확인하지 못했습니다. 다시 확인해 주세요.',
  CONNECTION_INTERNAL: '연결을 완료하지 못했습니다. 다시 시도해 주세요.',
});

const KNOWN: ReadonlySet<string> = new Set(Object.keys(CONNECTION_MESSAGES));

/** The failure code used when a code is not one the connection knows. */
export const CONNECTION_INTERNAL = 'CONNECTION_INTERNAL';
/** The code of a reply that breaks the status or saved-account check. */
export const CONNECTION_INVALID_RESPONSE = 'CONNECTION_INVALID_RESPONSE';
/** The code of every call outside the desktop shell. */
export const CONNECTION_UNAVAILABLE = 'CONNECTION_UNAVAILABLE';

/** Shown for a code no table knows. */
export const UNKNOWN_CONNECTION_MESSAGE = '연결을 완료하지 못했습니다. 다시 시도해 주세요.';

/** True when the value is a key of the message table (compared exactly). */
export function isConnectionCode(code: unknown): code is string {
  return typeof code === 'string' && KNOWN.has(code);
}

/** The code itself when the table knows it; else CONNECTION_INTERNAL. */
export function knownConnectionCode(code: unknown): string {
  return isConnectionCode(code) ? code : CONNECTION_INTERNAL;
}

/** The sentence for a code; the general sentence for a code the table does not know. */
export function connectionMessage(code: string): string {
  return isConnectionCode(code) ? CONNECTION_MESSAGES[code] : UNKNOWN_CONNECTION_MESSAGE;
}

/**
 * Failures the user fixes by changing what they typed or by signing in again; the
 * session marks their message as not worth a plain re-check.
 */
export const INPUT_PROBLEM_CODES: ReadonlySet<string> = new Set([
  'MEMBER_INVALID_INPUT',
  'MEMBER_AUTH_REJECTED',
  'CHROME_LOGIN_INPUT_INVALID',
  'ACCOUNT_NOT_SAVED',
  'CHROME_SESSION_REVOKED',
  'MEMBER_SESSION_REVOKED',
  'CHROME_AUTH_REJECTED',
  'MEMBER_IDENTITY_CHANGED',
  'CHROME_IDENTITY_CHANGED',
]);
