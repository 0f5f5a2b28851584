// The marketplace holdings of one workspace and sign-in generation: the adapter that
// sends `kream_holdings` through the list-read gate and checks the reply, and the
// shared store the dashboard, the inventory screen and the ask screens read it from.
// A new workspace, generation or authorisation gets a fresh store, so a snapshot of
// another sign-in is never shown; results of a replaced store are dropped.
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { invokeBusyRetry, nativeAvailable } from '../bridge/commandBridge';
import { ownErrorCode } from '../bridge/errorValue';
import type { ErrorValue } from '../bridge/nativeShell';
import type { HoldingsView } from '../inventory/InventoryScreen';
import { checkHoldings, type HoldingsSnapshot } from './holdingsReply';

export const HOLDINGS_AUTH_TEXT = '회원과 KREAM 계정 연결을 다시 확인해 주세요.';
export const HOLDINGS_FAILED_TEXT = '저장된 KREAM 자료를 확인하지 못했습니다.';

/** The text shown for any holdings failure. */
export function holdingsMessage(error: unknown): string {
  return ownErrorCode(error) === 'AUTH_REQUIRED' ? HOLDINGS_AUTH_TEXT : HOLDINGS_FAILED_TEXT;
}

export interface HoldingsAdapter {
  readonly available: boolean;
  read(): Promise<HoldingsSnapshot>;
}

export function createHoldingsAdapter(workspace: string, generation: number, options: { native?: boolean } = {}): HoldingsAdapter {
  const available = options.native ?? nativeAvailable();
  return {
    available,
    async read() {
      if (!available) throw { code: 'HOLDINGS_UNAVAILABLE' } satisfies ErrorValue;
      let reply: unknown;
      try {
        reply = await invokeBusyRetry('kream_holdings', { payload: { workspace } });
      } catch (error) {
        throw { code: ownErrorCode(error) ?? 'HOLDINGS_INTERNAL' } satisfies ErrorValue;
      }
      return checkHoldings(reply, workspace, generation, () => {
        throw { code: 'HOLDINGS_INVALID_RESPONSE' } satisfies ErrorValue;
      });
    },
  };
}

export type HoldingsPhase = 'unread' | 'reading' | 'ready' | 'failed';

export interface HoldingsState {
  phase: HoldingsPhase;
  /** The last accepted snapshot; kept while a re-read runs or fails. */
  snapshot: HoldingsSnapshot | null;
  error: string;
  /** True once a read settled, or when no read can be made (outside the shell, unauthorised). */
  checked: boolean;
}

const UNREAD: HoldingsState = { phase: 'unread', snapshot: null, error: '', checked: false };

export class HoldingsStore {
  private state: HoldingsState;
  private readonly listeners = new Set<() => void>();
  private sequence = 0;
  private closed = false;

  constructor(
    readonly adapter: HoldingsAdapter,
    readonly authorised: boolean,
  ) {
    this.state = adapter.available && authorised ? UNREAD : { ...UNREAD, checked: true };
  }

  getState = (): HoldingsState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(state: HoldingsState): void {
    this.state = state;
    for (const listener of this.listeners) listener();
  }

  /** Reads the snapshot again (the latest call wins); does nothing where no read can be made. */
  refresh = async (): Promise<void> => {
    if (this.closed || !this.adapter.available || !this.authorised) return;
    const own = ++this.sequence;
    this.set({ ...this.state, phase: 'reading', error: '' });
    try {
      const snapshot = await this.adapter.read();
      if (own === this.sequence && !this.closed) this.set({ phase: 'ready', snapshot, error: '', checked: true });
    } catch (error) {
      if (own !== this.sequence || this.closed) return;
      this.set({ ...this.state, phase: 'failed', error: holdingsMessage(error), checked: true });
    }
  };

  /** Reads once when nothing was read yet. */
  ensure(): void {
    if (this.state.phase === 'unread') void this.refresh();
  }

  close(): void {
    this.closed = true;
  }
}

let current: { key: string; store: HoldingsStore } | null = null;

/**
 * The page's holdings store for the workspace, generation and authorisation; asking
 * with another triple drops the old store (its late results go nowhere) at once.
 */
export function holdingsStore(workspace: string, generation: number, authorised: boolean, adapter?: HoldingsAdapter): HoldingsStore {
  const key = `${workspace}:${generation}:${authorised}`;
  if (current && current.key === key && (adapter === undefined || current.store.adapter === adapter)) return current.store;
  current?.store.close();
  const store = new HoldingsStore(adapter ?? createHoldingsAdapter(workspace, generation), authorised);
  current = { key, store };
  return store;
}

/** Drops the page's holdings store (tests, sign-out). */
export function resetHoldingsStore(): void {
  current?.store.close();
  current = null;
}

export function useHoldings(store: HoldingsStore): HoldingsState {
  return useSyncExternalStore(store.subscribe, store.getState);
}

/**
 * The page's holdings store for a screen: read once when the screen opens, and again
 * whenever `refreshSignal` (the collection's completion counter) moves.
 */
export function useHoldingsStore(workspace: string, generation: number, authorised: boolean, refreshSignal = 0): { store: HoldingsStore; state: HoldingsState } {
  const store = useMemo(() => holdingsStore(workspace, generation, authorised), [workspace, generation, authorised]);
  const state = useHoldings(store);
  useEffect(() => store.ensure(), [store]);
  const lastSignal = useRef(refreshSignal);
  useEffect(() => {
    if (lastSignal.current === refreshSignal) return;
    lastSignal.current = refreshSignal;
    void store.refresh();
  }, [store, refreshSignal]);
  return { store, state };
}

/** The reason the holdings are missing, as the cards show it. */
export function holdingsReason(state: HoldingsState): string {
  if (state.phase === 'reading') return '읽는 중';
  if (state.phase === 'failed') return '읽지 못함';
  return '아직 읽지 않음';
}

/** The holdings as the inventory screen takes them; null where none can be read. */
export function inventoryHoldingsView(state: HoldingsState, retry: () => void): HoldingsView | null {
  const snapshot = state.snapshot;
  if (!snapshot && state.phase !== 'reading' && state.phase !== 'failed') return null;
  return {
    rows: snapshot?.rows ?? [],
    counts: snapshot?.counts ?? { bidding: 0, inStock: 0, pending: 0 },
    goneRows: snapshot?.goneRows.length ?? 0,
    unconfirmedRows: snapshot?.unconfirmedRows.length ?? 0,
    wholeSyncedAt: snapshot?.wholeSyncedAt ?? null,
    loading: state.phase === 'reading',
    error: state.phase === 'failed' ? state.error : '',
    retry,
  };
}
