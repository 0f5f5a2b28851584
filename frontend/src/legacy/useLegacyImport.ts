// The ledger import page's state and actions: the chosen copy, its scopes and preview,
// the prepared apply request (kept across failures, so a retry asks for the stored
// result of the same command id), the job's progress, and the views of a stored scope.
// Every step remembers the request counter at its start and drops its outcome when the
// counter moved (another action, a scope or a workspace change).
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorCodeOf, errorMessage } from '../bridge/errorValue';
import {
  APPLY_DISCARDED,
  type ApplyRequest,
  type ChosenSource,
  type ImportResult,
  type LegacyAdapter,
  type LegacyPreview,
  type SourceScope,
} from './legacyAdapter';
import { sameScope, type LedgerPage, type LedgerScope, type LegacyDashboard, type LegacySale, type LegacyUnit } from './legacyReplies';

export const VIEW_PAGE_SIZE = 25;
const ACTION_LABEL = '기존 자료 이전';

export interface Progress {
  stage: string;
  completed: number;
  total: number;
}

export interface LegacyViews {
  units: LedgerPage<LegacyUnit>;
  unitOffset: number;
  sales: LedgerPage<LegacySale>;
  saleOffset: number;
  dashboard: LegacyDashboard | null;
}

export interface LegacyImportState {
  source: ChosenSource | null;
  sourceScopes: SourceScope[];
  selected: number;
  preview: LegacyPreview | null;
  result: ImportResult | null;
  held: ApplyRequest | null;
  imported: LedgerScope[];
  storedScope: LedgerScope | null;
  pending: ApplyRequest[];
  views: LegacyViews | null;
  progress: Progress | null;
  confirmed: boolean;
  cancelRequested: boolean;
  error: string;
  status: string;
  busy: boolean;
}

const INITIAL: LegacyImportState = {
  source: null,
  sourceScopes: [],
  selected: -1,
  preview: null,
  result: null,
  held: null,
  imported: [],
  storedScope: null,
  pending: [],
  views: null,
  progress: null,
  confirmed: false,
  cancelRequested: false,
  error: '',
  status: '',
  busy: false,
};

export function useLegacyImport(adapter: LegacyAdapter) {
  const [state, setState] = useState<LegacyImportState>(INITIAL);
  const now = useRef(state);
  now.current = state;
  const counter = useRef(0);
  const mounted = useRef(true);

  const patch = useCallback((change: Partial<LegacyImportState>) => setState((s) => ({ ...s, ...change })), []);

  // Starts a step: moves the counter and returns the test of whether it still counts.
  const begin = useCallback(() => {
    const own = ++counter.current;
    return () => mounted.current && own === counter.current;
  }, []);

  const fail = useCallback((error: unknown) => patch({ error: errorMessage(error, ACTION_LABEL) }), [patch]);

  const loadViews = useCallback(
    async (scope: LedgerScope, unitOffset: number, live: () => boolean): Promise<void> => {
      const [units, dashboard, sales] = await Promise.all([
        adapter.inventory(scope, unitOffset, VIEW_PAGE_SIZE),
        adapter.dashboard(scope),
        adapter.sales(scope, 0, VIEW_PAGE_SIZE),
      ]);
      if (live()) patch({ views: { units, unitOffset, sales, saleOffset: 0, dashboard }, storedScope: scope });
    },
    [adapter, patch],
  );

  const reloadLists = useCallback(
    async (live: () => boolean, select?: LedgerScope): Promise<void> => {
      const [imported, pending] = await Promise.all([adapter.importedScopes(), adapter.pendingImports()]);
      if (!live()) return;
      const scope = select ? (imported.find((s) => sameScope(s, select)) ?? select) : (imported[0] ?? null);
      patch({ imported, pending, storedScope: scope });
      if (scope) await loadViews(scope, 0, live);
    },
    [adapter, loadViews, patch],
  );

  // Opening the page (the adapter is one per workspace): everything starts afresh.
  useEffect(() => {
    mounted.current = true;
    setState(INITIAL);
    const live = begin();
    if (adapter.available) {
      patch({ busy: true });
      reloadLists(live)
        .catch((error: unknown) => live() && fail(error))
        .finally(() => live() && patch({ busy: false }));
    }
    return () => {
      mounted.current = false;
    };
  }, [adapter, begin, fail, patch, reloadLists]);

  const run = useCallback(
    async (body: (live: () => boolean) => Promise<void>): Promise<void> => {
      const live = begin();
      patch({ busy: true, error: '' });
      try {
        await body(live);
      } catch (error) {
        if (live()) fail(error);
      } finally {
        if (live()) patch({ busy: false });
      }
    },
    [begin, fail, patch],
  );

  const choose = () =>
    run(async (live) => {
      const source = await adapter.chooseSource();
      if (!live() || source === null) return;
      const scopes = await adapter.discoverScopes(source.path);
      if (!live()) return;
      const first = scopes.findIndex((s) => s.accountHash !== null);
      patch({
        source,
        sourceScopes: scopes,
        selected: first,
        preview: null,
        result: null,
        confirmed: false,
        status:
          scopes.length > 0
            ? '복사본에서 이전할 수 있는 자료를 찾았습니다. 아래에서 범위를 골라 주세요.'
            : '복사본에서 이전할 자료를 찾지 못했습니다. 기존 앱을 종료한 뒤 만든 재고 복사본인지 확인해 주세요.',
      });
    });

  const selectSourceScope = (index: number) => {
    begin();
    patch({ selected: index, preview: null, result: null, confirmed: false, views: null, busy: false, error: '', status: '' });
  };

  const previewScope = () =>
    run(async (live) => {
      const s = now.current;
      const picked = s.sourceScopes[s.selected];
      if (!s.source || !picked || picked.accountHash === null) return;
      const scope = { workspace: adapter.workspace, ownerHash: picked.ownerHash, accountHash: picked.accountHash };
      const preview = await adapter.previewSource(s.source.path, scope);
      if (!live()) return;
      patch({
        preview,
        result: null,
        status: preview.canApply
          ? '읽기 검증을 마쳤습니다. 아직 새 원장에 저장하지 않았습니다.'
          : '지원 범위나 관계 오류 때문에 적용을 보류했습니다. 원본은 변경하지 않았습니다.',
      });
    });

  const apply = async () => {
    const s = now.current;
    const source = s.source;
    const preview = s.preview;
    if (!source || !preview?.canApply || !s.confirmed) return;
    const live = begin();
    patch({ busy: true, error: '', status: '', progress: { stage: 'reading', completed: 0, total: 0 } });
    let request = s.held;
    try {
      if (!request) {
        const revision = await adapter.revision(preview.scope);
        const pending = await adapter.pendingImports();
        if (!live()) return;
        request =
          pending.find((p) => sameScope(p.scope, preview.scope) && p.expectedFingerprint === preview.fingerprint) ??
          (await adapter.prepareImport(preview.scope, revision, preview.fingerprint));
        if (!live()) return;
        patch({ held: request });
      }
      const result = await adapter.applySource(
        source.path,
        request,
        (p) => live() && patch({ progress: { stage: p.stage, completed: p.completed, total: p.total } }),
        live,
      );
      if (!live()) return;
      if (result.reconciliation.differenceCount !== 0) {
        throw { message: '이전 전후 대조 결과를 확인하지 못했습니다. 저장 결과를 다시 확인해 주세요.' };
      }
      patch({
        result,
        held: null,
        confirmed: false,
        status: result.replayed
          ? '같은 요청의 저장 결과를 확인했습니다. 자료를 중복 적용하지 않았습니다.'
          : '새 원장에 저장하고 이전 전후 차이 0건을 확인했습니다.',
      });
      await adapter.recoverImport(request).catch(() => null);
      if (live()) await reloadLists(live, preview.scope).catch((error: unknown) => live() && fail(error));
    } catch (error) {
      if (!live() || errorCodeOf(error) === APPLY_DISCARDED.code) return;
      patch({ error: errorMessage(error, ACTION_LABEL), status: '원래 요청 번호를 유지했습니다. 결과가 불확실하면 같은 요청으로 다시 확인하세요.' });
      const held = request;
      if (held) {
        try {
          const pending = await adapter.pendingImports();
          if (live()) {
            const kept = pending.some((p) => p.commandId === held.commandId);
            patch(
              kept
                ? { pending }
                : { pending, held: null, status: '새 원장에 저장하지 않은 요청은 확인 후 정리했습니다. 자료를 다시 선택할 수 있습니다.' },
            );
          }
        } catch {
          // The re-read only tidies the held request; its failure changes nothing.
        }
      }
    } finally {
      if (live()) patch({ progress: null, cancelRequested: false, busy: false });
    }
  };

  const cancel = async () => {
    const held = now.current.held;
    if (!held) return;
    patch({ cancelRequested: true });
    try {
      await adapter.cancelApply(held.scope, held.commandId);
    } catch (error) {
      if (mounted.current) patch({ cancelRequested: false, error: errorMessage(error, ACTION_LABEL) });
    }
  };

  const recoverPending = (request: ApplyRequest) =>
    run(async (live) => {
      const result = await adapter.recoverImport(request);
      if (!live()) return;
      if (result === null) {
        patch({ status: '아직 확정된 저장 기록이 없습니다. 같은 복사본을 선택하고 원래 요청으로 이어서 확인하세요.' });
        return;
      }
      patch({ result, status: '원본 파일 없이 저장 기록과 실제 원장을 대조했습니다. 자료는 중복 저장하지 않았습니다.' });
      await reloadLists(live, request.scope);
    });

  const selectStored = (scope: LedgerScope) => run((live) => loadViews(scope, 0, live));

  const pageUnits = (offset: number) =>
    run(async (live) => {
      const scope = now.current.storedScope;
      if (!scope) return;
      const units = await adapter.inventory(scope, offset, VIEW_PAGE_SIZE);
      if (live()) setState((s) => (s.views ? { ...s, views: { ...s.views, units, unitOffset: offset } } : s));
    });

  const pageSales = (offset: number) =>
    run(async (live) => {
      const scope = now.current.storedScope;
      if (!scope) return;
      const sales = await adapter.sales(scope, offset, VIEW_PAGE_SIZE);
      if (live()) setState((s) => (s.views ? { ...s, views: { ...s.views, sales, saleOffset: offset } } : s));
    });

  return {
    state,
    choose,
    selectSourceScope,
    previewScope,
    setConfirmed: (confirmed: boolean) => patch({ confirmed }),
    apply,
    cancel,
    recoverPending,
    selectStored,
    pageUnits,
    pageSales,
  };
}
