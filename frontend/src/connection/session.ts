// The connection session of one workspace: it polls the state, accepts only statuses
// that move forward, runs one sign-in action at a time and decides whether the
// signed-in application may be shown. A subscribed store for useSyncExternalStore.
import {
  defaultStatus,
  isSignedIn,
  connectionFailureCode,
  type ConnectionAdapter,
  type ConnectionStatus,
} from './connectionAdapter';
import { connectionMessage, INPUT_PROBLEM_CODES } from './connectionMessages';

export const POLL_INTERVAL_MS = 1500;
export const POLL_FAILED_MESSAGE = '연결 상태를 확인하지 못했습니다. 다시 확인해 주세요.';

export interface SessionError {
  /** The failure code (for a failed poll, the code the poll failed with). */
  code: string;
  message: string;
  retryable: boolean;
  /** "poll": cleared by the next good read; "action": cleared by a signed-in read. */
  source: 'poll' | 'action';
}

export interface SessionView {
  workspace: string;
  /** The last accepted status. */
  state: ConnectionStatus;
  /** A status was read since the start or the last failed poll. */
  initialized: boolean;
  /** An action is in flight. */
  waiting: boolean;
  error: SessionError | null;
  /**
   * The code of the last action's failure, or of the error its returned status carried,
   * kept until the next action (for focus and forms).
   */
  lastActionCode: string | null;
  disconnectPending: boolean;
  authorized: boolean;
}

/** An operation the session may run as an action; it returns the resulting status. */
export type SessionOperation = (adapter: ConnectionAdapter) => Promise<ConnectionStatus>;

export interface ConnectionSession {
  subscribe(listener: () => void): () => void;
  getSnapshot(): SessionView;
  /** Starts polling (idempotent); `stop` ends it and drops every late result. */
  start(): void;
  stop(): void;
  /** Reads the status at once unless an action is in flight. */
  kick(): void;
  act(operation: SessionOperation): Promise<void>;
  disconnect(): Promise<void>;
  refresh(): Promise<void>;
  clearError(): void;
}

/**
 * A session over `adapter`. Statuses are accepted only for the adapter's workspace and
 * only when neither generation went back; while a disconnect is pending only a newer,
 * signed-out status of phase "cancelling" or "disconnected" is taken. Authorisation
 * needs two accepted signed-in statuses in a row under one authority generation, and
 * holds only while nothing is in flight, no message is shown and no disconnect pends.
 */
export function createConnectionSession(adapter: ConnectionAdapter): ConnectionSession {
  const workspace = adapter.workspace;
  const listeners = new Set<() => void>();
  let running = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let pollSeq = 0;
  let actionSeq = 0;
  let polling = false;

  let state = defaultStatus(workspace);
  let initialized = false;
  let waiting = false;
  let error: SessionError | null = null;
  let lastActionCode: string | null = null;
  let lastGeneration = 0;
  let lastAuthority = 0;
  let armed: number | null = null;
  let confirmed: number | null = null;
  let disconnectPending = false;
  let disconnectGeneration = 0;
  let view: SessionView | undefined;

  function changed(): void {
    view = undefined;
    for (const listener of [...listeners]) listener();
  }

  function disarm(): void {
    armed = null;
    confirmed = null;
  }

  // Takes a status when the rules allow; true when it was taken.
  function accept(status: ConnectionStatus): boolean {
    if (status.workspace !== workspace) return false;
    if (status.generation < lastGeneration || status.authorityGeneration < lastAuthority) return false;
    if (disconnectPending) {
      const signedOut = !status.memberVerified && !status.accountVerified;
      const settling = status.phase === 'cancelling' || status.phase === 'disconnected';
      if (!(status.generation > disconnectGeneration && signedOut && settling)) return false;
      if (status.phase === 'disconnected' && !status.busy) disconnectPending = false;
    }
    lastGeneration = status.generation;
    lastAuthority = status.authorityGeneration;
    state = status;
    initialized = true;
    if (isSignedIn(status)) {
      if (armed === status.authorityGeneration) confirmed = armed;
      else {
        armed = status.authorityGeneration;
        confirmed = null;
      }
    } else {
      disarm();
    }
    return true;
  }

  function schedule(delay: number): void {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    if (!running) return;
    timer = setTimeout(() => {
      timer = undefined;
      void poll();
    }, delay);
  }

  async function poll(): Promise<void> {
    if (!running || waiting || polling) return;
    const seq = ++pollSeq;
    const startedAction = actionSeq;
    polling = true;
    try {
      const status = await adapter.status();
      if (!running || seq !== pollSeq || startedAction !== actionSeq || waiting) return;
      if (error?.source === 'poll') error = null;
      if (accept(status) && isSignedIn(status) && error?.source === 'action') error = null;
      changed();
    } catch (failure) {
      if (!running || seq !== pollSeq || startedAction !== actionSeq || waiting) return;
      state = defaultStatus(workspace);
      initialized = false;
      disarm();
      error = { code: connectionFailureCode(failure), message: POLL_FAILED_MESSAGE, retryable: true, source: 'poll' };
      changed();
    } finally {
      if (seq === pollSeq) {
        polling = false;
        if (running && !waiting) schedule(POLL_INTERVAL_MS);
      }
    }
  }

  async function act(operation: SessionOperation): Promise<void> {
    const seq = ++actionSeq;
    pollSeq += 1; // a read still under way no longer counts
    polling = false;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    waiting = true;
    error = null;
    lastActionCode = null;
    disarm();
    changed();
    let signedIn = false;
    try {
      const status = await operation(adapter);
      if (seq !== actionSeq) return;
      const taken = accept(status);
      signedIn = taken && isSignedIn(status);
      // A status that carries an error code is how the native side answers a sign-in it
      // ran but could not finish (a refused password, for one): the forms treat it as
      // the action's failure.
      if (taken && status.errorCode !== null) lastActionCode = status.errorCode;
    } catch (failure) {
      if (seq !== actionSeq) return;
      const code = connectionFailureCode(failure);
      lastActionCode = code;
      error = { code, message: connectionMessage(code), retryable: !INPUT_PROBLEM_CODES.has(code), source: 'action' };
    }
    waiting = false;
    changed();
    // A signed-in reply is confirmed by an immediate second read.
    if (running) {
      if (signedIn) void poll();
      else schedule(POLL_INTERVAL_MS);
    }
  }

  function snapshot(): SessionView {
    return {
      workspace,
      state,
      initialized,
      waiting,
      error,
      lastActionCode,
      disconnectPending,
      authorized:
        running &&
        state.workspace === workspace &&
        !waiting &&
        error === null &&
        !disconnectPending &&
        isSignedIn(state) &&
        confirmed !== null &&
        state.authorityGeneration === confirmed,
    };
  }

  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getSnapshot() {
      view ??= snapshot();
      return view;
    },
    start() {
      if (running) return;
      running = true;
      changed();
      void poll();
    },
    stop() {
      if (!running) return;
      running = false;
      pollSeq += 1;
      actionSeq += 1;
      polling = false;
      waiting = false;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      changed();
    },
    kick() {
      if (waiting) return;
      pollSeq += 1;
      polling = false;
      void poll();
    },
    act,
    disconnect() {
      disconnectPending = true;
      disconnectGeneration = state.generation;
      state = {
        ...state,
        phase: 'cancelling',
        memberVerified: false,
        accountVerified: false,
        initialSyncReady: false,
        checkedAt: null,
        busy: true,
        errorCode: null,
      };
      return act((a) => a.disconnect());
    },
    refresh: () => act((a) => a.status()),
    clearError() {
      if (error === null) return;
      error = null;
      changed();
    },
  };
}
