// The inventory screen ("재고 관리"): the seller's own items merged with the marketplace
// holdings, searched and filtered, in a virtual list; item and holdings details; the
// item dialog; archive and restore; the export and import dialog; the pending-saves
// banner and the notice line. State lives in the workspace's inventory controller.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from 'react';
import { genericErrorMessage } from '../bridge/errorValue';
import { FirstReadCard } from '../collection/FirstReadCard';
import { askFreshCollectionData, useCompletionSignal } from '../collection/useCollection';
import { ErrorBox } from '../components/ErrorBox';
import { formatWon } from '../lib/format';
import { FIXTURE_WORKSPACE, FixtureJobNotice, useFixtureJob } from './FixtureJob';
import type { InventoryAdapter } from './adapter';
import { inventoryController, useInventoryView, type InventoryController } from './inventoryController';
import { ArchiveConfirm, groupLabel, HOLDINGS_STATUS_LABELS, HoldingsDetail, INVENTORY_PHOTO_SCOPE, OwnItemDetail } from './ItemDetail';
import { ItemDialog } from './ItemDialog';
import { FILTERS, mergeRows, searchAndFilter, type AskRequest, type DisplayRow, type Filter, type HoldingsRow } from './merge';
import type { InventoryItem } from './model';
import { SaleQuestions, useSaleDeduction } from '../preflight/SaleQuestions';
import { createSaleSyncAdapter, type SaleDeductMode, type SaleSyncAdapter } from '../preflight/saleDeduction';
import { createSearchAdapter, type SearchAdapter } from '../search/searchAdapter';
import { ProductPhoto } from '../photo/ProductPhoto';
import { PendingSavesBanner } from './PendingSaves';
import { ShortfallWarning } from './ShortfallWarning';
import { buyDateText, fullTime, relativeTime } from './timeText';
import { TransferDialog } from './TransferDialog';
import { VirtualList } from './VirtualList';
import './inventory.css';

/** The holdings read as the screen uses it (supplied once marketplace reads exist). */
export interface HoldingsView {
  rows: readonly HoldingsRow[];
  counts: { bidding: number; inStock: number; pending: number };
  goneRows: number;
  unconfirmedRows: number;
  wholeSyncedAt: string | null;
  loading: boolean;
  error: string;
  retry?: () => void;
}

export interface InventoryScreenProps {
  workspace?: string;
  generation?: number | null;
  /** The adapter to use instead of the page's own (tests). */
  adapter?: InventoryAdapter;
  /** The holdings read; null until the marketplace reads are part of the program. */
  holdings?: HoldingsView | null;
  /** Opens the "자료 · 복구" screen. */
  onOpenRecovery?: () => void;
  onStorageRequest?: (request: { keyword: string; name: string; size: string; quantity: number }) => void;
  /** Opens the ask screens for a price change or a cancel; without it the holdings detail offers none. */
  onAsk?: (request: AskRequest) => void;
  /** True while the connection session is authorised; the sale deduction runs only then. */
  authorised?: boolean;
  /** The sale-deduction mode; read from the display preferences when not given. */
  saleDeductMode?: SaleDeductMode;
  /** Compact list rows; read from the display preferences when not given. */
  compact?: boolean;
  /** The product search for new items; the workspace's own when not given, none when null. */
  search?: SearchAdapter | null;
}

const PREFERENCES_KEY = 'nivra-stoneleaf-preferences-v1';

function storedSaleDeductMode(): SaleDeductMode {
  try {
    const stored = JSON.parse(localStorage.getItem(PREFERENCES_KEY) ?? 'null') as { saleDeduct?: unknown } | null;
    return stored?.saleDeduct === 'confirm' ? 'confirm' : 'auto';
  } catch {
    return 'auto';
  }
}

function compactDensity(): boolean {
  try {
    const stored = JSON.parse(localStorage.getItem(PREFERENCES_KEY) ?? 'null') as { density?: unknown } | null;
    return stored?.density === 'compact';
  } catch {
    return false;
  }
}

const NARROW_ROW_HEIGHT = 152;
const COMPACT_ROW_HEIGHT = 48;
const ROW_HEIGHT = 64;

function useRowHeight(compact: boolean | undefined): number {
  const pick = () => (window.innerWidth < 768 ? NARROW_ROW_HEIGHT : (compact ?? compactDensity()) ? COMPACT_ROW_HEIGHT : ROW_HEIGHT);
  const [height, setHeight] = useState(pick);
  useEffect(() => {
    const update = () => setHeight(pick());
    update();
    window.addEventListener('resize', update);
    window.addEventListener('storage', update);
    return () => {
      window.removeEventListener('resize', update);
      window.removeEventListener('storage', update);
    };
  }, [compact]);
  return height;
}

const grouped = (n: number) => n.toLocaleString('ko-KR');

function quantityText(row: DisplayRow): string {
  if (row.source === 'manual') return `${row.manual?.quantity ?? 0}개`;
  if (row.manual && row.manual.quantity > 1) return `${row.manual.quantity}개 · KREAM 1개`;
  return '1개';
}

function sourceLabel(row: DisplayRow): string {
  let label = row.source === 'kream' ? (row.manual ? 'KREAM + 직접 등록' : 'KREAM') : '직접 등록';
  if (row.group === 'archived') label += ' · 정리됨';
  if (row.needsReview) label += ' · 확인 필요';
  return label;
}

// Rows sit inside a button, so their photos offer no retry of their own: the own
// item's detail does.
function InventoryRow({ row, workspace, onOpen }: { row: DisplayRow; workspace: string; onOpen: (row: DisplayRow) => void }) {
  const observed = Date.parse(row.observedAt);
  return (
    <button type="button" className="inventory-row" onClick={() => onOpen(row)}>
      <span className="cell product">
        {row.productId ? (
          <ProductPhoto
            workspace={workspace}
            scopeKey={INVENTORY_PHOTO_SCOPE}
            productId={row.productId}
            name={row.productName || row.modelCode}
            interactive={false}
          />
        ) : (
          <span className="product-photo small" aria-hidden="true" />
        )}
        <span className="product-text">
          <span className="product-name">{row.productName || '상품명 미확인'}</span>
          <span className="product-model">{row.modelCode || '모델 번호 미입력'}</span>
          <span className="product-source">{sourceLabel(row)}</span>
        </span>
      </span>
      <span className="cell option">{row.option || '미확인'}</span>
      <span className="cell quantity">{quantityText(row)}</span>
      <span className="cell price">{row.buyPrice === null ? '-' : formatWon(row.buyPrice)}</span>
      <span className="cell price">{row.salePrice === null ? '-' : formatWon(row.salePrice)}</span>
      {row.kream ? (
        <span className="cell status">
          <span>{HOLDINGS_STATUS_LABELS[row.kream.status] ?? groupLabel(row.group)}</span>
          <time title={Number.isNaN(observed) ? undefined : fullTime(new Date(observed))}>{relativeTime(row.observedAt)}</time>
        </span>
      ) : (
        <span className="cell status">
          <span>{buyDateText(row.manual?.buyDate ?? '')}</span>
          <span>{row.manual?.store || '구매처 미입력'}</span>
        </span>
      )}
    </button>
  );
}

function headerTotals(activeUnits: number, holdings: HoldingsView | null | undefined) {
  if (!holdings) return { total: activeUnits, text: ' (직접 등록만)' };
  const storageBidding = holdings.rows.filter((r) => r.group === 'bidding' && r.key.startsWith('inventory:')).length;
  const storage = holdings.counts.inStock + storageBidding;
  const bidClause = storageBidding > 0 ? `, 그중 판매 입찰 ${grouped(storageBidding)}` : '';
  return { total: activeUnits + storage, text: ` (직접 ${grouped(activeUnits)} + 보관 ${grouped(storage)}${bidClause})` };
}

type Overlay =
  | { kind: 'none' }
  | { kind: 'new' }
  | { kind: 'edit'; item: InventoryItem }
  | { kind: 'own'; item: InventoryItem }
  | { kind: 'archive'; item: InventoryItem }
  | { kind: 'holdings'; row: DisplayRow }
  | { kind: 'transfer'; tab: 'export' | 'import' };

export function InventoryScreen({
  workspace = 'lab-main',
  generation = null,
  adapter,
  holdings = null,
  onOpenRecovery,
  onStorageRequest,
  onAsk,
  authorised = false,
  saleDeductMode,
  compact,
  search,
}: InventoryScreenProps) {
  const controller = useMemo(() => inventoryController(workspace, generation, adapter), [workspace, generation, adapter]);
  const searchAdapter = useMemo(() => (search !== undefined ? search : createSearchAdapter(workspace)), [search, workspace]);
  const saleSync = useMemo(() => (generation === null ? null : createSaleSyncAdapter(workspace, generation)), [workspace, generation]);
  return (
    <InventoryScreenBody
      key={`${workspace}:${generation ?? ''}`}
      controller={controller}
      holdings={holdings}
      onOpenRecovery={onOpenRecovery}
      onStorageRequest={onStorageRequest}
      onAsk={onAsk}
      saleSync={saleSync}
      authorised={authorised}
      saleDeductMode={saleDeductMode ?? storedSaleDeductMode()}
      compact={compact}
      productSearch={searchAdapter}
    />
  );
}

interface BodyProps {
  controller: InventoryController;
  holdings: HoldingsView | null;
  onOpenRecovery?: () => void;
  onStorageRequest?: InventoryScreenProps['onStorageRequest'];
  onAsk?: InventoryScreenProps['onAsk'];
  saleSync: SaleSyncAdapter | null;
  authorised: boolean;
  saleDeductMode: SaleDeductMode;
  compact?: boolean;
  productSearch: SearchAdapter | null;
}

function InventoryScreenBody({ controller, holdings, onOpenRecovery, onStorageRequest, onAsk, saleSync, authorised, saleDeductMode, compact, productSearch }: BodyProps) {
  const view = useInventoryView(controller);
  const reloadOwn = useCallback(() => void controller.reload(), [controller]);
  const completion = useCompletionSignal();
  const sales = useSaleDeduction(saleSync, authorised && view.ready, saleDeductMode, reloadOwn, completion.refreshCount);
  const [query, setQuery] = useState('');
  const deferredQuery = useDeferredValue(query);
  const [filter, setFilter] = useState<Filter>('all');
  const [overlay, setOverlay] = useState<Overlay>({ kind: 'none' });
  const [detailBusy, setDetailBusy] = useState(false);
  const [detailError, setDetailError] = useState('');
  const [menuOpen, setMenuOpen] = useState(false);
  const fixtureJob = useFixtureJob(controller.adapter, controller.workspace, reloadOwn);
  const search = useRef<HTMLInputElement>(null);
  const rowHeight = useRowHeight(compact);
  const dialogOpen = overlay.kind !== 'none';

  useEffect(() => controller.start(), [controller]);

  // Ctrl+K (Cmd+K) focuses the search box unless a dialog is open.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'k' && !dialogOpen) {
        event.preventDefault();
        search.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [dialogOpen]);

  const merged = useMemo(() => mergeRows(view.items, holdings?.rows ?? []), [view.items, holdings]);
  const { rows, counts } = useMemo(() => searchAndFilter(merged, deferredQuery, filter), [merged, deferredQuery, filter]);

  const openRow = useCallback((row: DisplayRow) => {
    setDetailError('');
    if (row.source === 'manual' && row.manual) setOverlay({ kind: 'own', item: row.manual });
    else setOverlay({ kind: 'holdings', row });
  }, []);

  const close = () => {
    setOverlay({ kind: 'none' });
    setDetailError('');
  };

  async function restore(item: InventoryItem) {
    setDetailBusy(true);
    setDetailError('');
    try {
      await controller.restore(item);
      close();
    } catch (failure) {
      setDetailError(genericErrorMessage(failure));
    } finally {
      setDetailBusy(false);
    }
  }

  const totals = headerTotals(view.summary.activeUnits, holdings);
  const unknownHoldings = holdings
    ? merged.filter((r) => r.kream && r.buyPrice === null && (r.group === 'in_stock' || (r.group === 'bidding' && r.kream.key.startsWith('inventory:')))).length
    : 0;
  const firstError = (['bootstrap', 'pending', 'list', 'summary'] as const).map((source) => view.errors[source]).find(Boolean);

  let emptyTitle = '표시할 재고가 없습니다';
  let emptyText = '검색 조건이나 필터를 바꾸거나 새 재고를 등록해 보세요.';
  if (holdings?.loading) {
    emptyTitle = '저장된 KREAM 자료를 확인하는 중입니다';
    emptyText = '확인이 끝나면 해당하는 행이 여기에 보입니다.';
  } else if (holdings && holdings.wholeSyncedAt === null) {
    emptyTitle = '전체 읽기가 끝나야 KREAM 재고를 보여 드립니다';
    emptyText = '지금까지 읽은 자료에는 해당하는 행이 없지만, 읽기가 끝나기 전이라 없다는 뜻은 아닙니다.';
  }

  const filterCount = filter === 'all' ? 0 : counts[filter];

  return (
    <section className="inventory-screen" aria-labelledby="inventory-title">
      <header className="page-header">
        <h1 id="inventory-title">재고 관리</h1>
        <div className="page-actions">
          <button
            type="button"
            onClick={() => {
              controller.retry();
              askFreshCollectionData();
            }}
            aria-label="새로 고침"
          >
            새로 고침
          </button>
          <button type="button" className="primary" disabled={!view.ready} onClick={() => setOverlay({ kind: 'new' })}>
            새 재고
          </button>
          <div className="menu">
            <button type="button" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((open) => !open)}>
              재고 더 보기
            </button>
            {menuOpen ? (
              <div role="menu">
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setMenuOpen(false);
                    setOverlay({ kind: 'transfer', tab: 'export' });
                  }}
                >
                  자료 관리
                </button>
                {controller.workspace === FIXTURE_WORKSPACE ? (
                  <button
                    type="button"
                    role="menuitem"
                    disabled={fixtureJob.view.phase === 'running'}
                    onClick={() => {
                      setMenuOpen(false);
                      void fixtureJob.start();
                    }}
                  >
                    합성 검수 자료 만들기
                  </button>
                ) : null}
              </div>
            ) : null}
          </div>
        </div>
      </header>
      <p className="inventory-totals">
        <span title="현재 재고 = 직접 등록 수량 + KREAM 보관 물건입니다. 보관 물건에 판매 입찰이 걸려 있어도 재고로 셉니다. 아래 입찰 중 탭은 일반판매·보관판매 입찰 건수 전체라 숫자가 다릅니다.">
          {`현재 재고 ${grouped(totals.total)}개${totals.text}`}
        </span>
        <span>{`매입가 합계 ${formatWon(view.summary.knownCost)}`}</span>
        <span>{`매입가 미확인 ${grouped(view.summary.unknownCostUnits + unknownHoldings)}개`}</span>
        {holdings && holdings.goneRows > 0 ? (
          <span title="이전에 읽은 KREAM 거래 중 마지막 전체 읽기 목록에 없는 건입니다. 체결·취소·만료됐을 수 있어 KREAM 앱에서 확인해 주세요. 재고 개수에는 넣지 않았습니다.">
            {`KREAM 목록에서 사라진 거래 ${grouped(holdings.goneRows)}건 (체결·취소 확인 필요)`}
          </span>
        ) : null}
        {holdings && holdings.unconfirmedRows > 0 ? <span>{`상세 미확인 거래 ${grouped(holdings.unconfirmedRows)}건(개수 제외)`}</span> : null}
        {holdings ? (
          <span>{`일반판매 입찰 ${grouped(holdings.rows.filter((r) => r.group === 'bidding' && !r.key.startsWith('inventory:')).length)} · 보관판매 입찰 ${grouped(holdings.rows.filter((r) => r.group === 'bidding' && r.key.startsWith('inventory:')).length)}`}</span>
        ) : null}
      </p>

      <FirstReadCard
        holdingsChecked={!(holdings?.loading ?? false)}
        marketDataStored={(holdings?.rows.length ?? 0) > 0}
        holdingsWholeRead={(holdings?.wholeSyncedAt ?? null) !== null}
      />
      <PendingSavesBanner controller={controller} onOpenRecovery={onOpenRecovery} />
      <SaleQuestions state={sales} />

      <FixtureJobNotice view={fixtureJob.view} onCancel={() => void fixtureJob.cancel()} onDismiss={fixtureJob.dismiss} />
      {view.notice ? (
        <div className="notice" role="status">
          <span>{view.notice}</span>
          <button type="button" onClick={() => controller.closeNotice()}>
            안내 닫기
          </button>
        </div>
      ) : null}
      {firstError ? (
        <ErrorBox>
          {firstError}{' '}
          <button type="button" onClick={() => controller.retry()}>
            다시 확인
          </button>
        </ErrorBox>
      ) : null}
      <ShortfallWarning shortfall={view.shortfall} onReload={() => void controller.reload()} />
      {view.loadingLine ? <p className="loading-line">{view.loadingLine}</p> : null}

      <div className="toolbar">
        <div className="filter-pills" role="group" aria-label="재고 필터">
          {FILTERS.map(([key, label]) => (
            <button key={key} type="button" aria-pressed={filter === key} onClick={() => setFilter(key)}>
              {key === 'all' ? label : `${label} ${grouped(counts[key])}`}
            </button>
          ))}
        </div>
        <div className="search-box">
          <input
            ref={search}
            type="search"
            data-inventory-search
            aria-label="재고 검색"
            placeholder="상품명, 모델 번호, 구매처 검색"
            value={query}
            onChange={(event) => setQuery(event.target.value)}
          />
          {query ? (
            <button type="button" onClick={() => setQuery('')}>
              검색 지우기
            </button>
          ) : null}
        </div>
      </div>

      {holdings?.loading ? <p className="form-note">저장된 KREAM 자료를 확인하고 있습니다.</p> : null}
      {!controller.adapter.native ? (
        <p className="form-note">KREAM에서 읽은 자료는 설치된 NIVRA 앱에서 합쳐서 볼 수 있습니다. 지금은 직접 등록한 재고만 보입니다.</p>
      ) : null}
      {holdings?.error ? (
        <section className="warning">
          <h3>KREAM 보관 자료를 읽지 못했습니다</h3>
          <p>{`${holdings.error} 직접 등록한 재고는 그대로 쓸 수 있습니다.`}</p>
          {holdings.retry ? (
            <button type="button" onClick={holdings.retry}>
              다시 시도
            </button>
          ) : null}
        </section>
      ) : null}

      <div className={rowHeight === NARROW_ROW_HEIGHT ? 'inventory-table narrow' : rowHeight === COMPACT_ROW_HEIGHT ? 'inventory-table compact' : 'inventory-table'}>
        <div className="inventory-columns" aria-hidden="true">
          <span>상품</span>
          <span>옵션</span>
          <span>수량</span>
          <span>매입가</span>
          <span>판매가(KREAM)</span>
          <span>상태 · 시각</span>
        </div>
        {rows.length > 0 ? (
          <VirtualList
            rows={rows}
            rowHeight={rowHeight}
            rowKey={(row) => row.id}
            label="재고 목록"
            renderRow={(row) => <InventoryRow row={row} workspace={controller.workspace} onOpen={openRow} />}
          />
        ) : view.listLoaded || !view.loading ? (
          <div className="empty-state">
            <strong>{emptyTitle}</strong>
            <p>{emptyText}</p>
          </div>
        ) : null}
        <footer className="inventory-footer">
          {filter !== 'all' ? (
            <span>
              {`${grouped(filterCount)}개`}
              {filterCount !== rows.length ? ` · ${grouped(rows.length)}행` : ''}
              {filter === 'bidding' && holdings
                ? ` (일반 ${grouped(rows.filter((r) => !r.kreamKey?.startsWith('inventory:')).length)} · 보관 ${grouped(rows.filter((r) => r.kreamKey?.startsWith('inventory:')).length)})`
                : ''}
            </span>
          ) : null}
          {view.loading ? <span>불러오는 중</span> : null}
          {rows.length > 0 ? <span>선택하면 상세 정보를 볼 수 있습니다</span> : null}
        </footer>
      </div>

      {overlay.kind === 'new' || overlay.kind === 'edit' ? (
        <ItemDialog
          item={overlay.kind === 'edit' ? overlay.item : null}
          onClose={close}
          search={productSearch}
          onSaveBatch={async (inputs) => {
            await controller.registerBatch(inputs);
            close();
          }}
          onSave={async (input) => {
            if (overlay.kind === 'edit') {
              const stored = await controller.update(overlay.item, input);
              setOverlay({ kind: 'own', item: stored });
            } else {
              await controller.create(input);
              close();
            }
          }}
        />
      ) : null}
      {overlay.kind === 'own' ? (
        <OwnItemDetail
          item={overlay.item}
          workspace={controller.workspace}
          busy={detailBusy}
          error={detailError}
          onClose={close}
          onArchive={() => setOverlay({ kind: 'archive', item: overlay.item })}
          onRestore={() => void restore(overlay.item)}
          onEdit={() => setOverlay({ kind: 'edit', item: overlay.item })}
          onStorageRequest={onStorageRequest}
        />
      ) : null}
      {overlay.kind === 'archive' ? (
        <ArchiveConfirm
          item={overlay.item}
          onCancel={() => setOverlay({ kind: 'own', item: overlay.item })}
          onConfirm={async () => {
            await controller.archive(overlay.item);
            close();
          }}
        />
      ) : null}
      {overlay.kind === 'holdings' ? (
        <HoldingsDetail
          row={overlay.row}
          holdings={holdings?.rows ?? []}
          onClose={close}
          onOpenItem={(item) => setOverlay({ kind: 'own', item })}
          onAsk={
            onAsk
              ? (request) => {
                  close();
                  onAsk(request);
                }
              : undefined
          }
        />
      ) : null}
      {overlay.kind === 'transfer' ? (
        <TransferDialog
          adapter={controller.adapter}
          workspace={controller.workspace}
          initialTab={overlay.tab}
          onClose={close}
          onImported={(message) => controller.succeed(message)}
        />
      ) : null}
    </section>
  );
}
