// Collection statuses that pass the front end's status check, for tests.
import type { CollectionStatus } from '../collection/collectionAdapter';
import { idleCollectionStatus } from '../collection/collectionAdapter';

export const RUN_ID = '3f1c2a9e-5b7d-4c1a-9e2f-0a1b2c3d4e5f';
export const OTHER_RUN_ID = 'a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d';
/** Epoch seconds of the fixtures' times (2023-11-14). */
export const T = 1_700_000_000;

/** The idle status of lab-main. */
export function idleStatus(overrides: Partial<CollectionStatus> = {}): CollectionStatus {
  return { ...idleCollectionStatus('lab-main'), ...overrides };
}

/** A run of generation 3 reading its list: 4 pages stored. */
export function readingStatus(overrides: Partial<CollectionStatus> = {}): CollectionStatus {
  return idleStatus({
    id: RUN_ID,
    generation: 3,
    phase: 'readingList',
    category: 'selling_bidding',
    pagesStored: 4,
    normalizedRows: 120,
    targetsUsed: 6,
    listGets: 4,
    detailGets: 2,
    ...overrides,
  });
}

/** The same run completed with a verified traversal. */
export function completeStatus(overrides: Partial<CollectionStatus> = {}): CollectionStatus {
  return readingStatus({
    phase: 'complete',
    category: null,
    coverageMode: 'verifiedTraversal',
    cursorClosed: true,
    initialSyncReady: true,
    activeReady: true,
    applied: true,
    published: true,
    lastCheckedAt: T,
    nextCheckAt: T + 600,
    dataChangedAt: T,
    ...overrides,
  });
}

/** The run paused at its budget; a resume is accepted until T + 300. */
export function pausedStatus(overrides: Partial<CollectionStatus> = {}): CollectionStatus {
  return readingStatus({ phase: 'pausedBudget', canResume: true, idleExpiresAt: T + 300, errorCode: 'COLLECTION_BUDGET_PAUSED', ...overrides });
}

/** The run waiting for the marketplace until T + 60. */
export function waitingStatus(overrides: Partial<CollectionStatus> = {}): CollectionStatus {
  return readingStatus({ phase: 'waitingRate', idleExpiresAt: T + 60, errorCode: 'COLLECTION_RATE_LIMITED', ...overrides });
}

/** The run stopped with `errorCode`. */
export function failedStatus(errorCode: string, overrides: Partial<CollectionStatus> = {}): CollectionStatus {
  return readingStatus({ phase: 'failed', errorCode, ...overrides });
}
