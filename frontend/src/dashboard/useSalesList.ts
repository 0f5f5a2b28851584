// The sales list's reading: 25 rows a page, the revision of the first page kept for
// the later ones, a fall back to the first page when the total shrank below the offset
// or the revision moved, and every result dropped unless it answers the latest read of
// a still-mounted list. Earlier data stays on screen while a read fails.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ownErrorCode } from '../bridge/errorValue';
import { salesMessage, type SalesAdapter } from './salesAdapter';
import type { SalesOverview } from './salesReply';

export const SALES_PAGE_SIZE = 25;

export interface SalesListState {
  status: 'unavailable' | 'loading' | 'data' | 'error';
  data: SalesOverview | null;
  error: string;
  offset: number;
  revision: number | null;
}

export interface SalesList extends SalesListState {
  /** Reads from the first page without a revision ("다시 확인"). */
  reload: () => void;
  previous: () => void;
  next: () => void;
}

export function useSalesList(adapter: SalesAdapter, refreshSignal: number): SalesList {
  const [state, setState] = useState<SalesListState>(() => ({
    status: adapter.available ? 'loading' : 'unavailable',
    data: null,
    error: '',
    offset: 0,
    revision: null,
  }));
  const sequence = useRef(0);
  const mounted = useRef(true);

  const load = useCallback(
    async (offset: number, revision: number | null): Promise<void> => {
      if (!adapter.available) return;
      const own = ++sequence.current;
      const current = () => mounted.current && own === sequence.current;
      setState((s) => ({ ...s, status: s.data ? s.status : 'loading', error: '' }));
      try {
        const data = await adapter.read(offset, SALES_PAGE_SIZE, revision);
        if (!current()) return;
        if (offset > 0 && data.page.total > 0 && offset >= data.page.total) {
          void load(0, null);
          return;
        }
        setState({ status: 'data', data, error: '', offset, revision: data.revision });
      } catch (error) {
        if (!current()) return;
        if (ownErrorCode(error) === 'REVISION_CONFLICT' && offset > 0) {
          void load(0, null);
          return;
        }
        setState((s) => ({ ...s, status: 'error', error: salesMessage(error) }));
      }
    },
    [adapter],
  );

  useEffect(() => {
    mounted.current = true;
    adapter.setAuthorised(true);
    void load(0, null);
    return () => {
      mounted.current = false;
      adapter.setAuthorised(false);
    };
  }, [adapter, load, refreshSignal]);

  return {
    ...state,
    reload: () => void load(0, null),
    previous: () => void load(Math.max(0, state.offset - SALES_PAGE_SIZE), state.revision),
    next: () => void load(state.offset + SALES_PAGE_SIZE, state.revision),
  };
}
