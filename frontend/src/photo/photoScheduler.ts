// The photo scheduler of one photo adapter: every product photo of the page goes
// through it. It shares one call among all callers that want the same photo, keeps
// recent photos in a small cache, runs at most six calls at once, parks calls while the
// marketplace is busy (probing now and then with one of them), retries photos the
// native side is still checking, and drops work nobody waits for any more.
import { ownErrorCode } from '../bridge/errorValue';
import { reportFailure } from '../bridge/supportGateway';
import { isProductNumber } from '../inventory/model';
import {
  IMAGE_BUSY,
  IMAGE_NEEDS_CHECK,
  PHOTO_BUSY,
  PHOTO_CANCELLED,
  PHOTO_INVALID,
  PHOTO_TEXTS,
  PHOTO_UNAVAILABLE,
  type Photo,
  type PhotoAdapter,
  type PhotoFailure,
  type PhotoSize,
} from './photoAdapter';

export const MAX_RUNNING = 6;
export const MAX_WAITING = 256;
export const CACHE_ENTRIES = 200;
export const CACHE_BYTES = 32 * 1024 * 1024;
export const CACHE_AGE_MS = 15 * 60 * 1000;
/** Waits of successive back-off armings; the last one repeats. */
export const BUSY_BACKOFF_MS: readonly number[] = [15_000, 30_000, 60_000, 120_000, 240_000, 300_000];
/** Waits before the 2nd, 3rd and 4th call of a photo the native side is still checking. */
export const CHECK_RETRY_MS: readonly number[] = [15_000, 30_000, 60_000];
/** Window event: a marketplace collection read has settled, so the tab is free again. */
export const COLLECTION_SETTLED_EVENT = 'nivra-collection-read-settled';

/** What a waiting caller is told: the marketplace is busy, the photo is being checked, or neither any more. */
export type PhotoNotice = 'busy' | 'check' | null;

export interface PhotoRequest {
  workspace: string;
  /** The caller's grouping key; photos are shared and cached per scope. */
  scopeKey: string;
  productId: string;
  /** Fetch again even when a photo is cached (a retry). */
  refresh?: boolean;
  /** The caller leaves when it fires; without one the caller never leaves. */
  signal?: AbortSignal;
  onNotice?: (notice: PhotoNotice) => void;
  size?: PhotoSize;
  /** Ask only for a photo the native side already has. */
  cacheOnly?: boolean;
}

export interface PhotoScheduler {
  readonly adapter: PhotoAdapter;
  /**
   * The photo for a request. Fails PHOTO_CANCELLED when the caller's signal fired
   * (before or while waiting), PHOTO_INVALID for a bad product number, PHOTO_UNAVAILABLE
   * outside the shell, PHOTO_BUSY when 256 jobs already wait, else with the adapter's
   * failure (IMAGE_NEEDS_CHECK after its fourth answer).
   */
  request(request: PhotoRequest): Promise<Photo>;
  /** Stops listening for the collection-settled event and its timers (tests). */
  dispose(): void;
}

export interface PhotoSchedulerOptions {
  /** Where the collection-settled event arrives; the window by default. */
  events?: EventTarget;
}

const failure = (code: string, message?: string): PhotoFailure => (message === undefined ? { code } : { code, message });
const cancelled = () => failure(PHOTO_CANCELLED, PHOTO_TEXTS.cancelled);

// A caller that gave no signal: an owner that never leaves.
const STAYING: AbortSignal | null = null;

interface Caller {
  signal: AbortSignal | null;
  onNotice?: (notice: PhotoNotice) => void;
  resolve(photo: Photo): void;
  reject(error: PhotoFailure): void;
  left: boolean;
  /** Removes the abort listener. */
  detach(): void;
}

type JobState = 'chained' | 'queued' | 'running' | 'busyWaiting' | 'checkWaiting' | 'done';

interface Job {
  key: string;
  workspace: string;
  productId: string;
  size: PhotoSize;
  cacheOnly: boolean;
  refresh: boolean;
  callers: Set<Caller>;
  state: JobState;
  probe: boolean;
  checkAnswers: number;
  checkTimer?: ReturnType<typeof setTimeout>;
  /** Run (once) when the job settles, whatever its outcome. */
  afterSettle: Array<() => void>;
}

interface CacheEntry {
  photo: Photo;
  at: number;
  bytes: number;
}

const liveCallers = (job: Job) => [...job.callers].filter((caller) => !caller.left);
const hasOwners = (job: Job) => liveCallers(job).length > 0;

export function createPhotoScheduler(adapter: PhotoAdapter, options: PhotoSchedulerOptions = {}): PhotoScheduler {
  const cache = new Map<string, CacheEntry>();
  let cacheBytes = 0;
  const pending = new Map<string, Job>();
  const chained = new Map<string, Job>();
  let queue: Job[] = [];
  let busyWaiting: Job[] = [];
  const checkWaiting = new Set<Job>();
  let running = 0;
  let backoffArmings = 0;
  let backoffTimer: ReturnType<typeof setTimeout> | undefined;

  // Cache ------------------------------------------------------------------------

  function dropCached(key: string): void {
    const entry = cache.get(key);
    if (!entry) return;
    cache.delete(key);
    cacheBytes -= entry.bytes;
  }

  function cached(key: string): Photo | undefined {
    const entry = cache.get(key);
    if (!entry) return undefined;
    dropCached(key);
    if (Date.now() - entry.at > CACHE_AGE_MS) return undefined;
    cache.set(key, entry); // now the most recent
    cacheBytes += entry.bytes;
    return entry.photo;
  }

  function store(key: string, photo: Photo): void {
    dropCached(key);
    const bytes = photo.dataUrl.length * 2;
    cache.set(key, { photo, at: Date.now(), bytes });
    cacheBytes += bytes;
    for (const oldest of cache.keys()) {
      if (cache.size <= CACHE_ENTRIES && cacheBytes <= CACHE_BYTES) break;
      dropCached(oldest);
    }
  }

  // Jobs -------------------------------------------------------------------------

  function tell(job: Job, notice: PhotoNotice): void {
    for (const caller of liveCallers(job)) caller.onNotice?.(notice);
  }

  function settle(job: Job, outcome: { photo: Photo } | { error: PhotoFailure }): void {
    if (job.state === 'done') return;
    job.state = 'done';
    clearTimeout(job.checkTimer);
    checkWaiting.delete(job);
    if (pending.get(job.key) === job) pending.delete(job.key);
    if (chained.get(job.key) === job) chained.delete(job.key);
    for (const caller of job.callers) {
      if (caller.left) continue;
      caller.left = true;
      caller.detach();
      if ('photo' in outcome) caller.resolve(outcome.photo);
      else caller.reject({ ...outcome.error });
    }
    for (const next of job.afterSettle.splice(0)) next();
  }

  // Cancels every job nobody waits for that is not running. A probe dropped this way
  // ends without an answer, so the back-off timer is armed again for the others.
  function sweep(): void {
    let probeDropped = false;
    for (const job of [...queue, ...busyWaiting, ...checkWaiting, ...chained.values()]) {
      if (hasOwners(job)) continue;
      probeDropped ||= job.probe;
      settle(job, { error: cancelled() });
    }
    queue = queue.filter((job) => job.state === 'queued');
    busyWaiting = busyWaiting.filter((job) => job.state === 'busyWaiting');
    if (busyWaiting.length === 0) disarmBackoff();
    else if (probeDropped) armBackoff();
  }

  function enqueue(job: Job, atHead = false): void {
    job.state = 'queued';
    if (atHead) queue.unshift(job);
    else queue.push(job);
  }

  function pump(): void {
    sweep();
    while (running < MAX_RUNNING && queue.length > 0) {
      const job = queue.shift()!;
      void run(job);
    }
  }

  async function run(job: Job): Promise<void> {
    const probe = job.probe;
    job.probe = false;
    if (!hasOwners(job)) {
      settle(job, { error: cancelled() });
      if (probe) armBackoff();
      return;
    }
    job.state = 'running';
    running += 1;
    tell(job, null);
    let outcome: { photo: Photo } | { error: unknown };
    try {
      outcome = { photo: await adapter.photo(job.workspace, job.productId, job.refresh, job.size, job.cacheOnly) };
    } catch (error) {
      outcome = { error };
    }
    running -= 1;
    const code = 'error' in outcome ? ownErrorCode(outcome.error) : undefined;
    if (probe && code !== IMAGE_BUSY) releaseBusyWaiting();
    if ('photo' in outcome) {
      store(job.key, outcome.photo);
      settle(job, outcome);
    } else if (code === IMAGE_BUSY && hasOwners(job)) {
      job.state = 'busyWaiting';
      tell(job, 'busy');
      if (probe) busyWaiting.unshift(job);
      else busyWaiting.push(job);
      armBackoff();
    } else if (code === IMAGE_NEEDS_CHECK && hasOwners(job) && job.checkAnswers < CHECK_RETRY_MS.length) {
      const wait = CHECK_RETRY_MS[job.checkAnswers];
      job.checkAnswers += 1;
      job.state = 'checkWaiting';
      checkWaiting.add(job);
      tell(job, 'check');
      job.checkTimer = setTimeout(() => {
        checkWaiting.delete(job);
        enqueue(job);
        pump();
      }, wait);
    } else {
      if (code === IMAGE_NEEDS_CHECK && hasOwners(job)) reportFailure('inventory', { code });
      const error = code === IMAGE_BUSY ? cancelled() : asFailure(outcome.error);
      settle(job, { error });
      if (probe && code === IMAGE_BUSY) armBackoff();
    }
    pump();
  }

  // Back-off while the marketplace is busy -----------------------------------------

  function armBackoff(): void {
    if (backoffTimer !== undefined || busyWaiting.length === 0) return;
    const wait = BUSY_BACKOFF_MS[Math.min(backoffArmings, BUSY_BACKOFF_MS.length - 1)];
    backoffArmings += 1;
    backoffTimer = setTimeout(() => {
      backoffTimer = undefined;
      sweep();
      const first = busyWaiting.shift();
      if (!first) return;
      first.probe = true;
      enqueue(first, true);
      pump();
    }, wait);
  }

  function disarmBackoff(): void {
    clearTimeout(backoffTimer);
    backoffTimer = undefined;
  }

  // The marketplace is free again: every parked job goes back into the queue.
  function releaseBusyWaiting(): void {
    backoffArmings = 0;
    disarmBackoff();
    for (const job of busyWaiting.splice(0)) enqueue(job);
  }

  const onSettled = () => {
    releaseBusyWaiting();
    pump();
  };
  const events = options.events ?? (typeof window === 'undefined' ? undefined : window);
  events?.addEventListener(COLLECTION_SETTLED_EVENT, onSettled);

  // Requests ---------------------------------------------------------------------

  function newJob(key: string, request: PhotoRequest, refresh: boolean, state: JobState): Job {
    return {
      key,
      workspace: request.workspace,
      productId: request.productId,
      size: request.size ?? 'large',
      cacheOnly: request.cacheOnly ?? false,
      refresh,
      callers: new Set(),
      state,
      probe: false,
      checkAnswers: 0,
      afterSettle: [],
    };
  }

  // Adds a caller to a job; the caller's promise settles with the job, or with
  // PHOTO_CANCELLED as soon as its own signal fires.
  function join(job: Job, request: PhotoRequest): Promise<Photo> {
    return new Promise<Photo>((resolve, reject) => {
      const signal = request.signal ?? STAYING;
      const onAbort = () => {
        if (caller.left) return;
        caller.left = true;
        reject(cancelled());
        if (!hasOwners(job)) queueMicrotask(pump);
      };
      const caller: Caller = {
        signal,
        onNotice: request.onNotice,
        resolve,
        reject,
        left: false,
        detach: () => signal?.removeEventListener('abort', onAbort),
      };
      job.callers.add(caller);
      if (job.state === 'busyWaiting') caller.onNotice?.('busy');
      if (job.state === 'checkWaiting') caller.onNotice?.('check');
      signal?.addEventListener('abort', onAbort, { once: true });
    });
  }

  function waitingCount(): number {
    return queue.length + busyWaiting.length + checkWaiting.size;
  }

  function request(request: PhotoRequest): Promise<Photo> {
    if (request.signal?.aborted) return Promise.reject(cancelled());
    if (!isProductNumber(request.productId)) return Promise.reject(failure(PHOTO_INVALID, PHOTO_TEXTS.badProductNumber));
    if (!adapter.available) return Promise.reject(failure(PHOTO_UNAVAILABLE, PHOTO_TEXTS.unavailable));
    const refresh = request.refresh ?? false;
    const key = JSON.stringify([request.workspace, request.scopeKey, request.productId, request.size ?? 'large', request.cacheOnly ?? false]);
    if (refresh) dropCached(key);

    const waitingRefresh = chained.get(key);
    if (waitingRefresh && hasOwners(waitingRefresh)) return join(waitingRefresh, request);

    const hit = cached(key);
    if (hit) return Promise.resolve(hit);

    let current = pending.get(key);
    if (current && !hasOwners(current)) {
      // Nobody waits for it: forget it (a running call still fills the cache).
      pending.delete(key);
      if (current.state !== 'running') settle(current, { error: cancelled() });
      current = undefined;
    }
    sweep();
    if (current && (!refresh || current.refresh)) return join(current, request);
    if (waitingCount() >= MAX_WAITING) return Promise.reject(failure(PHOTO_BUSY, PHOTO_TEXTS.busy));

    if (current) {
      // A refresh behind a pending plain request: it runs once that one has settled.
      const refreshJob = newJob(key, request, true, 'chained');
      chained.set(key, refreshJob);
      current.afterSettle.push(() => {
        if (chained.get(key) === refreshJob) chained.delete(key);
        if (refreshJob.state === 'done') return;
        if (!hasOwners(refreshJob)) {
          settle(refreshJob, { error: cancelled() });
          return;
        }
        dropCached(key);
        pending.set(key, refreshJob);
        enqueue(refreshJob);
        pump();
      });
      return join(refreshJob, request);
    }

    const job = newJob(key, request, refresh, 'queued');
    pending.set(key, job);
    const promise = join(job, request);
    enqueue(job);
    pump();
    return promise;
  }

  return {
    adapter,
    request,
    dispose() {
      events?.removeEventListener(COLLECTION_SETTLED_EVENT, onSettled);
      disarmBackoff();
      for (const job of checkWaiting) clearTimeout(job.checkTimer);
    },
  };
}

function asFailure(error: unknown): PhotoFailure {
  const code = ownErrorCode(error) ?? PHOTO_INVALID;
  let message: unknown;
  try {
    message = (error as { message?: unknown }).message;
  } catch {
    message = undefined;
  }
  return typeof message === 'string' ? { code, message } : { code };
}

const schedulers = new WeakMap<PhotoAdapter, PhotoScheduler>();

/** The one scheduler of a photo adapter, made on first use. */
export function photoSchedulerFor(adapter: PhotoAdapter): PhotoScheduler {
  let scheduler = schedulers.get(adapter);
  if (!scheduler) {
    scheduler = createPhotoScheduler(adapter);
    schedulers.set(adapter, scheduler);
  }
  return scheduler;
}
