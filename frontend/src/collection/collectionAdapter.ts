// The collection adapter: the one way the front end reads, starts, resumes and cancels
// the marketplace collection of a workspace. Every reply passes the strict status check
// before anyone sees it; every failure comes out as {code} with a code of the
// collection's message table.
import { ownErrorCode } from '../bridge/errorValue';
import { invokeCommand, nativeAvailable } from '../bridge/nativeShell';
import { isCount, isPlainObject, isUuid, readRecord, type Fail } from '../bridge/replyCheck';
import { reportFailure } from '../bridge/supportGateway';
import {
  CATEGORIES,
  COLLECTION_INVALID_REQUEST,
  COLLECTION_INVALID_RESPONSE,
  COLLECTION_UNAVAILABLE,
  isCollectionCode,
  knownCollectionCode,
  PHASES,
  type CollectionCategory,
  type CollectionPhase,
} from './collectionMessages';

/** The status of a workspace's collection run, as the native side sends it. */
export interface CollectionStatus {
  /** The run id (lowercase UUID); null when no run was stored. */
  id: string | null;
  workspace: string;
  generation: number;
  phase: CollectionPhase;
  category: CollectionCategory | null;
  pagesStored: number;
  normalizedRows: number;
  pendingDetails: number;
  heldRows: number;
  unresolvedRows: number;
  sameDetailFailures: number;
  restarts: number;
  leftOut: number;
  reportedTotal: number | null;
  totalBasis: 'unknown';
  coverageMode: 'verifiedTraversal' | 'partial';
  cursorClosed: boolean;
  targetsUsed: number;
  listGets: number;
  detailGets: number;
  canResume: boolean;
  /** Epoch seconds: the end of a budget pause, or when a wait ends by itself. */
  idleExpiresAt: number | null;
  errorCode: string | null;
  initialSyncReady: boolean;
  activeReady: boolean;
  historyHold: boolean;
  historyFollowUp: boolean;
  applied: boolean;
  published: boolean;
  /** Epoch seconds of the latest complete run or background re-check. */
  lastCheckedAt: number | null;
  nextCheckAt: number | null;
  dataChangedAt: number | null;
  refreshing: boolean;
  refreshErrorCode: string | null;
  reloginCount: number;
  reloginAt: number | null;
}

export interface CollectionFailure {
  code: string;
}

const REQUIRED = [
  'id',
  'workspace',
  'generation',
  'phase',
  'category',
  'pagesStored',
  'normalizedRows',
  'pendingDetails',
  'heldRows',
  'reportedTotal',
  'totalBasis',
  'cursorClosed',
  'targetsUsed',
  'listGets',
  'detailGets',
  'canResume',
  'idleExpiresAt',
  'errorCode',
  'coverageMode',
  'initialSyncReady',
  'activeReady',
  'historyHold',
  'applied',
  'published',
] as const;

// Members an older native side may leave out; each takes the default of the idle status.
const OPTIONAL = [
  'unresolvedRows',
  'sameDetailFailures',
  'restarts',
  'leftOut',
  'historyFollowUp',
  'lastCheckedAt',
  'nextCheckAt',
  'dataChangedAt',
  'refreshing',
  'refreshErrorCode',
  'reloginCount',
  'reloginAt',
] as const;

const COUNT_LIMITS = {
  pagesStored: 900,
  normalizedRows: 45_000,
  pendingDetails: 50,
  heldRows: 50,
  unresolvedRows: 45_000,
  sameDetailFailures: 255,
  restarts: 100_000,
  leftOut: 45_000,
  targetsUsed: 64,
  listGets: 16,
  detailGets: 48,
  reloginCount: 1_000,
} as const;

const FLAGS = [
  'cursorClosed',
  'canResume',
  'initialSyncReady',
  'activeReady',
  'historyHold',
  'historyFollowUp',
  'applied',
  'published',
  'refreshing',
] as const;

const TIMES = ['idleExpiresAt', 'lastCheckedAt', 'nextCheckAt', 'dataChangedAt', 'reloginAt'] as const;

const PHASE_SET: ReadonlySet<string> = new Set(PHASES);
const CATEGORY_SET: ReadonlySet<string> = new Set(CATEGORIES);

/** The status of a workspace without a stored run (also the status outside the shell). */
export function idleCollectionStatus(workspace: string): CollectionStatus {
  return {
    id: null,
    workspace,
    generation: 0,
    phase: 'idle',
    category: null,
    pagesStored: 0,
    normalizedRows: 0,
    pendingDetails: 0,
    heldRows: 0,
    unresolvedRows: 0,
    sameDetailFailures: 0,
    restarts: 0,
    leftOut: 0,
    reportedTotal: null,
    totalBasis: 'unknown',
    coverageMode: 'partial',
    cursorClosed: false,
    targetsUsed: 0,
    listGets: 0,
    detailGets: 0,
    canResume: false,
    idleExpiresAt: null,
    errorCode: null,
    initialSyncReady: false,
    activeReady: false,
    historyHold: false,
    historyFollowUp: false,
    applied: false,
    published: false,
    lastCheckedAt: null,
    nextCheckAt: null,
    dataChangedAt: null,
    refreshing: false,
    refreshErrorCode: null,
    reloginCount: 0,
    reloginAt: null,
  };
}

function failWith(code: string): Fail {
  return () => {
    throw { code } satisfies CollectionFailure;
  };
}

const isTime = (value: unknown): value is number | null => value === null || (isCount(value) && value > 0);
const isCodeOrNull = (value: unknown) => value === null || isCollectionCode(value);

/**
 * A fresh copy of a status reply for `workspace`: a plain JSON object with the 24
 * required members and any of the 12 optional ones (a missing one takes its idle
 * default), every member of its type and range, and the members consistent with the
 * phase. Anything else throws {code: COLLECTION_INVALID_RESPONSE}.
 */
export function checkCollectionStatus(value: unknown, workspace: string): CollectionStatus {
  const fail = failWith(COLLECTION_INVALID_RESPONSE);
  if (!isPlainObject(value)) fail();
  const r = readRecord(value, REQUIRED, OPTIONAL, fail);
  const s: Record<string, unknown> = { ...idleCollectionStatus(workspace), ...r };

  if (s.workspace !== workspace) fail();
  if (!isCount(s.generation)) fail();
  if (typeof s.phase !== 'string' || !PHASE_SET.has(s.phase)) fail();
  if (s.id !== null && !isUuid(s.id)) fail();
  if (s.category !== null && !(typeof s.category === 'string' && CATEGORY_SET.has(s.category))) fail();
  if (s.totalBasis !== 'unknown') fail();
  if (s.coverageMode !== 'verifiedTraversal' && s.coverageMode !== 'partial') fail();
  for (const [name, limit] of Object.entries(COUNT_LIMITS)) if (!isCount(s[name], limit)) fail();
  if (s.reportedTotal !== null && !isCount(s.reportedTotal, 10_000)) fail();
  for (const flag of FLAGS) if (typeof s[flag] !== 'boolean') fail();
  for (const time of TIMES) if (!isTime(s[time])) fail();
  if (!isCodeOrNull(s.errorCode) || !isCodeOrNull(s.refreshErrorCode)) fail();

  const status = s as unknown as CollectionStatus;
  const complete = status.phase === 'complete';
  if (status.targetsUsed !== status.listGets + status.detailGets) fail();
  if (status.activeReady !== complete) fail();
  if (complete) {
    const whole =
      status.coverageMode === 'verifiedTraversal' &&
      status.initialSyncReady &&
      status.applied &&
      status.published &&
      status.cursorClosed &&
      status.pendingDetails === 0 &&
      status.heldRows === 0 &&
      status.errorCode === null &&
      !status.canResume;
    if (!whole) fail();
  } else if (status.coverageMode !== 'partial' || status.initialSyncReady || status.applied || status.published) {
    fail();
  }
  if (status.refreshing && status.nextCheckAt !== null) fail();
  if ((status.reloginCount === 0) !== (status.reloginAt === null)) fail();
  if (status.canResume && !(status.phase === 'pausedBudget' && status.idleExpiresAt !== null)) fail();
  if (status.phase === 'idle') {
    const empty =
      TIMES.every((time) => status[time] === null) &&
      !status.refreshing &&
      status.refreshErrorCode === null &&
      !status.historyFollowUp &&
      status.id === null &&
      status.generation === 0 &&
      status.category === null &&
      !status.canResume &&
      Object.keys(COUNT_LIMITS).every((name) => status[name as keyof typeof COUNT_LIMITS] === 0) &&
      status.reportedTotal === null &&
      !status.cursorClosed;
    if (!empty) fail();
  } else if (status.id === null || status.generation === 0) {
    fail();
  }
  return status;
}

export interface CollectionAdapter {
  readonly workspace: string;
  /** True inside the desktop shell. */
  readonly available: boolean;
  status(): Promise<CollectionStatus>;
  /** `manual` marks a start the user asked for. */
  start(manual: boolean): Promise<CollectionStatus>;
  resume(id: string): Promise<CollectionStatus>;
  cancel(id: string): Promise<CollectionStatus>;
}

/**
 * The adapter of one workspace. Each operation sends its command with the payload
 * {workspace, ...} and resolves with the checked status; it rejects with {code}: the
 * native code when the message table knows it, else COLLECTION_INTERNAL; a broken reply
 * gives COLLECTION_INVALID_RESPONSE, an id that is no lowercase UUID
 * COLLECTION_INVALID_REQUEST before any call. Outside the shell `status` gives the idle
 * status and the rest reject with COLLECTION_UNAVAILABLE. Failures of every operation
 * but `status` are reported under "market".
 */
export function createCollectionAdapter(workspace: string): CollectionAdapter {
  const available = nativeAvailable();

  async function send(command: string, payload: Record<string, unknown>): Promise<CollectionStatus> {
    if (!available) throw { code: COLLECTION_UNAVAILABLE } satisfies CollectionFailure;
    let reply: unknown;
    try {
      reply = await invokeCommand(command, { payload });
    } catch (error) {
      throw { code: knownCollectionCode(ownErrorCode(error)) } satisfies CollectionFailure;
    }
    return checkCollectionStatus(reply, workspace);
  }

  async function reported(command: string, payload: Record<string, unknown>): Promise<CollectionStatus> {
    try {
      return await send(command, payload);
    } catch (error) {
      const failure = { code: knownCollectionCode(ownErrorCode(error)) } satisfies CollectionFailure;
      reportFailure('market', failure);
      throw failure;
    }
  }

  function withRun(command: string, id: string): Promise<CollectionStatus> {
    if (!isUuid(id)) {
      const failure = { code: COLLECTION_INVALID_REQUEST } satisfies CollectionFailure;
      reportFailure('market', failure);
      return Promise.reject(failure);
    }
    return reported(command, { workspace, id });
  }

  return {
    workspace,
    available,
    status: () => (available ? send('collection_status', { workspace }) : Promise.resolve(idleCollectionStatus(workspace))),
    start: (manual) => reported('collection_start', manual ? { workspace, manual: true } : { workspace }),
    resume: (id) => withRun('collection_resume', id),
    cancel: (id) => withRun('collection_cancel', id),
  };
}
