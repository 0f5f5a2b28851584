// The connection adapter: the one way the front end asks the native side for the
// member and KREAM sign-in and reads the connection state of a workspace. Every reply
// passes a strict check before anyone sees it; every failure comes out as {code} with
// a code of the connection's message table.
import { ownErrorCode } from '../bridge/errorValue';
import { invokeCommand, nativeInvokePresent } from '../bridge/nativeShell';
import { isCount, readRecord, type Fail } from '../bridge/replyCheck';
import { reportFailure } from '../bridge/supportGateway';
import {
  CONNECTION_INVALID_RESPONSE,
  CONNECTION_UNAVAILABLE,
  isConnectionCode,
  knownConnectionCode,
} from './connectionMessages';

export const PHASES = [
  'disconnected',
  'memberAuthenticating',
  'memberReady',
  'browserReady',
  'browserStarting',
  'kreamAuthenticating',
  'loginRequired',
  'verifying',
  'identityVerified',
  'cancelling',
] as const;

export type Phase = (typeof PHASES)[number];

/** The connection view of one workspace, as the native side sends it. */
export interface ConnectionStatus {
  workspace: string;
  /** Count of state changes. */
  generation: number;
  /** Count of sign-ins: a new value means a newly confirmed identity. */
  authorityGeneration: number;
  phase: Phase;
  memberVerified: boolean;
  chromeRunning: boolean;
  accountVerified: boolean;
  initialSyncReady: boolean;
  busy: boolean;
  /** Epoch milliseconds of the last identity check. */
  checkedAt: number | null;
  errorCode: string | null;
  /** Epoch seconds of the next automatic KREAM re-try. */
  autoRetryAt?: number;
}

export type SavedAccountKind = 'member' | 'kream';

export interface SavedAccount {
  supported: boolean;
  username: string | null;
  saved: boolean;
  /** Only for the KREAM account: the saved account was signed in with once. */
  confirmed?: boolean;
}

/** What the sign-in forms send besides the name and password. */
export interface LoginOptions {
  /** Save the account on this device. */
  remember: boolean;
  /** Sign in with the saved password (offered, and the field left empty). */
  useSaved: boolean;
}

export interface ConnectionFailure {
  code: string;
}

const STATUS_MEMBERS = [
  'workspace',
  'generation',
  'authorityGeneration',
  'phase',
  'memberVerified',
  'chromeRunning',
  'accountVerified',
  'initialSyncReady',
  'busy',
  'checkedAt',
  'errorCode',
] as const;

const PHASE_SET: ReadonlySet<string> = new Set(PHASES);

/** The state before any reply, outside the shell and after a failed read. */
export function defaultStatus(workspace: string): ConnectionStatus {
  return {
    workspace,
    generation: 0,
    authorityGeneration: 0,
    phase: 'disconnected',
    memberVerified: false,
    chromeRunning: false,
    accountVerified: false,
    initialSyncReady: false,
    busy: false,
    checkedAt: null,
    errorCode: null,
  };
}

/** Both the member and the KREAM account are verified in a running browser. */
export function isSignedIn(status: ConnectionStatus): boolean {
  return (
    isCount(status.authorityGeneration) &&
    status.memberVerified &&
    status.chromeRunning &&
    status.accountVerified &&
    status.phase === 'identityVerified' &&
    status.checkedAt !== null
  );
}

function failWith(code: string): Fail {
  return () => {
    throw { code } satisfies ConnectionFailure;
  };
}

const isPositive = (value: unknown): value is number => isCount(value) && value > 0;

/**
 * A fresh copy of a status reply for `workspace`: exactly the eleven members plus an
 * optional `autoRetryAt`, every member of its type, and the flags consistent with the
 * phase. An `errorCode` the message table does not know becomes CONNECTION_INTERNAL.
 * Anything else throws {code: CONNECTION_INVALID_RESPONSE}.
 */
export function checkStatus(value: unknown, workspace: string): ConnectionStatus {
  const fail = failWith(CONNECTION_INVALID_RESPONSE);
  const r = readRecord(value, STATUS_MEMBERS, ['autoRetryAt'], fail);
  const flags = ['memberVerified', 'chromeRunning', 'accountVerified', 'initialSyncReady', 'busy'] as const;
  if (r.workspace !== workspace) fail();
  if (!isCount(r.generation) || !isCount(r.authorityGeneration)) fail();
  if (typeof r.phase !== 'string' || !PHASE_SET.has(r.phase)) fail();
  for (const flag of flags) if (typeof r[flag] !== 'boolean') fail();
  if (r.checkedAt !== null && !isPositive(r.checkedAt)) fail();
  if (r.errorCode !== null && typeof r.errorCode !== 'string') fail();
  if ('autoRetryAt' in r && !isPositive(r.autoRetryAt)) fail();

  const status: ConnectionStatus = {
    workspace,
    generation: r.generation as number,
    authorityGeneration: r.authorityGeneration as number,
    phase: r.phase as Phase,
    memberVerified: r.memberVerified as boolean,
    chromeRunning: r.chromeRunning as boolean,
    accountVerified: r.accountVerified as boolean,
    initialSyncReady: r.initialSyncReady as boolean,
    busy: r.busy as boolean,
    checkedAt: r.checkedAt as number | null,
    errorCode: r.errorCode === null ? null : knownConnectionCode(r.errorCode),
  };
  if ('autoRetryAt' in r) status.autoRetryAt = r.autoRetryAt as number;

  const s = status;
  const identity = s.phase === 'identityVerified';
  if (s.accountVerified && !(s.memberVerified && s.chromeRunning && s.checkedAt !== null && identity)) fail();
  if (
    s.phase === 'browserReady' &&
    !(s.memberVerified && s.chromeRunning && !s.accountVerified && !s.initialSyncReady && s.checkedAt === null)
  ) {
    fail();
  }
  if (!s.accountVerified && (s.checkedAt !== null || identity)) fail();
  if (
    s.initialSyncReady &&
    !(s.accountVerified && s.memberVerified && s.chromeRunning && identity && s.checkedAt !== null && !s.busy && s.errorCode === null)
  ) {
    fail();
  }
  return status;
}

const USERNAME_LIMIT = 256;

/**
 * A fresh copy of a saved-account reply of `kind`: exactly `supported`, `username` and
 * `saved` (plus `confirmed` for "kream"), `saved` true exactly when a name of 1 to 256
 * characters is given, `confirmed` only with `saved`, nothing saved when unsupported.
 * Anything else throws {code: ACCOUNT_STORAGE}.
 */
export function checkSavedAccount(value: unknown, kind: SavedAccountKind): SavedAccount {
  const fail = failWith('ACCOUNT_STORAGE');
  const members = kind === 'kream' ? ['supported', 'username', 'saved', 'confirmed'] : ['supported', 'username', 'saved'];
  const r = readRecord(value, members, [], fail);
  if (typeof r.supported !== 'boolean' || typeof r.saved !== 'boolean') fail();
  const username = r.username;
  if (username !== null && !(typeof username === 'string' && username.length >= 1 && username.length <= USERNAME_LIMIT)) {
    fail();
  }
  if (r.saved !== (username !== null)) fail();
  if (r.saved && !r.supported) fail();
  const account: SavedAccount = {
    supported: r.supported as boolean,
    username: username as string | null,
    saved: r.saved as boolean,
  };
  if (kind === 'kream') {
    if (typeof r.confirmed !== 'boolean' || (r.confirmed && !r.saved)) fail();
    account.confirmed = r.confirmed as boolean;
  }
  return account;
}

export interface ConnectionAdapter {
  readonly workspace: string;
  /** True when the shell's invoke function is present. */
  readonly available: boolean;
  status(): Promise<ConnectionStatus>;
  login(username: string, password: string, options: LoginOptions): Promise<ConnectionStatus>;
  kreamLogin(username: string, password: string, options: LoginOptions): Promise<ConnectionStatus>;
  openNaver(): Promise<ConnectionStatus>;
  openChrome(): Promise<ConnectionStatus>;
  /** Opens Chrome ahead of the KREAM step (the same command as `openChrome`). */
  prewarm(): Promise<ConnectionStatus>;
  verify(): Promise<ConnectionStatus>;
  disconnect(): Promise<ConnectionStatus>;
  savedAccount(kind: SavedAccountKind): Promise<SavedAccount>;
}

/**
 * The adapter of one workspace. Each operation sends its command with the payload
 * {workspace, ...} and resolves with the checked reply; it rejects with {code}, the
 * native code when the message table knows it, else CONNECTION_INTERNAL (a broken
 * reply: CONNECTION_INVALID_RESPONSE). Outside the shell `status` and `disconnect`
 * give the default state and the rest reject with CONNECTION_UNAVAILABLE.
 *
 * Failures go to the support store under "market": a reply's `errorCode` (except from
 * `connection_status`; a repeated `connection_verify` CHROME_LOGIN_REQUIRED only once
 * until another result comes), a failed status read only when its code differs from
 * the previous failed status read, every other failure always.
 */
export function createConnectionAdapter(workspace: string): ConnectionAdapter {
  const available = nativeInvokePresent();
  let lastStatusFailure: string | null = null;
  let verifyLoginRequiredReported = false;

  async function send(command: string, extra: Record<string, unknown>): Promise<unknown> {
    if (!available) throw { code: CONNECTION_UNAVAILABLE } satisfies ConnectionFailure;
    try {
      return await invokeCommand(command, { payload: { workspace, ...extra } });
    } catch (error) {
      const code = ownErrorCode(error);
      throw { code: knownConnectionCode(code) } satisfies ConnectionFailure;
    }
  }

  function noteFailure(command: string, error: unknown): never {
    const code = ownErrorCode(error) ?? knownConnectionCode(undefined);
    if (command === 'connection_status') {
      if (code !== lastStatusFailure) reportFailure('market', { code });
      lastStatusFailure = code;
    } else {
      if (command === 'connection_verify') verifyLoginRequiredReported = false;
      reportFailure('market', { code });
    }
    throw { code } satisfies ConnectionFailure;
  }

  function noteReply(command: string, status: ConnectionStatus): void {
    if (command === 'connection_status') {
      lastStatusFailure = null;
      return;
    }
    const code = status.errorCode;
    if (command === 'connection_verify') {
      const repeated = code === 'CHROME_LOGIN_REQUIRED' && verifyLoginRequiredReported;
      verifyLoginRequiredReported = code === 'CHROME_LOGIN_REQUIRED';
      if (repeated) return;
    }
    if (code !== null) reportFailure('market', { code });
  }

  async function statusCommand(command: string, extra: Record<string, unknown> = {}): Promise<ConnectionStatus> {
    let status: ConnectionStatus;
    try {
      status = checkStatus(await send(command, extra), workspace);
    } catch (error) {
      return noteFailure(command, error);
    }
    noteReply(command, status);
    return status;
  }

  const credentials = (username: string, password: string, options: LoginOptions) => ({
    username,
    password,
    remember: options.remember,
    useSaved: options.useSaved,
  });

  return {
    workspace,
    available,
    status: () => (available ? statusCommand('connection_status') : Promise.resolve(defaultStatus(workspace))),
    login: (username, password, options) => statusCommand('connection_login', credentials(username, password, options)),
    kreamLogin: (username, password, options) =>
      statusCommand('connection_kream_login', credentials(username, password, options)),
    openNaver: () => statusCommand('connection_naver_open'),
    openChrome: () => statusCommand('connection_chrome_open'),
    prewarm: () => statusCommand('connection_chrome_open'),
    verify: () => statusCommand('connection_verify'),
    disconnect: () =>
      available ? statusCommand('connection_disconnect') : Promise.resolve(defaultStatus(workspace)),
    savedAccount: async (kind) => {
      try {
        return checkSavedAccount(await send('connection_saved_account', { kind }), kind);
      } catch (error) {
        const code = ownErrorCode(error);
        const failure = { code: code === 'WORK_BUSY' || code === CONNECTION_UNAVAILABLE ? code : 'ACCOUNT_STORAGE' };
        reportFailure('market', failure);
        throw failure;
      }
    },
  };
}

/** The failure code of anything an adapter operation rejected with. */
export function connectionFailureCode(error: unknown): string {
  const code = ownErrorCode(error);
  return isConnectionCode(code) ? code : knownConnectionCode(undefined);
}
