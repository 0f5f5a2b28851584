// The dashboard ("대시보드"): summary cards of money and stock, the list of sales in
// progress (25 a page), the bar chart of sale amounts and the month, year and overall
// tables. Figures come from the collected sales overview, the holdings snapshot and
// the seller's own inventory items.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { ErrorBox } from '../components/ErrorBox';
import { PageHeader } from '../components/PageHeader';
import { inventoryController, useInventoryView } from '../inventory/inventoryController';
import { ShortfallWarning } from '../inventory/ShortfallWarning';
import { fullTime, shortTime } from '../inventory/timeText';
import { kstPeriod } from '../lib/dateText';
import { formatWon } from '../lib/format';
import type { ScreenId } from '../shell/navigation';
import {
  bidScopes,
  deadlineText,
  monthPurchaseCard,
  periodAmountText,
  salesCards,
  sellingPendingCount,
  settlementDate,
  type CardValue,
} from './dashboardModel';
import { holdingsReason, useHoldingsStore } from './holdings';
import { createSalesAdapter, type SalesAdapter } from './salesAdapter';
import { PHASE_LABELS } from '../collection/collectionMessages';
import { ZERO_PERIOD, type PeriodTotals, type SaleRow, type SalesOverview } from './salesReply';
import { SalesChart } from './SalesChart';
import { useSalesList } from './useSalesList';
import './dashboard.css';

export interface DashboardScreenProps {
  workspace: string;
  generation: number;
  authorised: boolean;
  go: (screen: ScreenId) => void;
  openAccount: () => void;
  /** The collection's completion counter: holdings and sales are read again when it moves. */
  refreshSignal?: number;
  /** True while the collection holds the sales history back. */
  historyHold?: boolean;
  /** The sales adapter to use instead of the workspace's own (tests). */
  salesAdapter?: SalesAdapter;
  now?: () => number;
}

const grouped = (n: number) => n.toLocaleString('ko-KR');


const STATUS_LABELS: Readonly<Record<string, string>> = {
  sale: '판매 체결',
  shipping_requested: '발송 요청',
  shipping_completed: '발송 완료',
  receiving: '입고 진행',
  received: '입고 완료',
  inspecting: '검수 진행',
  inspection_passed: '검수 완료',
  warehouse_moving: '창고 이동',
  unknown: '상태 확인 필요',
};

// An instant shown as if the local zone were Asia/Seoul.
function inSeoul(ms: number): Date {
  const probe = new Date(ms);
  return new Date(ms + (9 * 60 + probe.getTimezoneOffset()) * 60_000);
}

// A value ending in a digit and a unit shows the unit smaller.
function CardNumber({ value }: { value: string }) {
  const match = /^(.*[0-9])(원|개|건)$/.exec(value);
  if (!match) return <span className="card-value">{value}</span>;
  return (
    <span className="card-value">
      {match[1]}
      <small>{match[2]}</small>
    </span>
  );
}

function Card({ label, card, big, highlight, onOpen, children }: { label: string; card: CardValue; big?: boolean; highlight?: boolean; onOpen?: () => void; children?: ReactNode }) {
  const className = ['summary-card', big ? 'big' : 'small', highlight ? 'highlight' : '', card.unknown ? 'unknown' : ''].filter(Boolean).join(' ');
  return (
    <article className={className} aria-label={label}>
      <h3>{onOpen ? <button type="button" className="link" onClick={onOpen}>{label}</button> : label}</h3>
      <CardNumber value={card.value} />
      {card.detail ? <p className="card-detail">{card.detail}</p> : null}
      {children}
    </article>
  );
}

function text(value: string | null, blank = '-'): string {
  return value === null || value.trim() === '' ? blank : value;
}

function SaleTable({ rows }: { rows: readonly SaleRow[] }) {
  const firstOfKind = new Set<string>();
  return (
    <table className="sales-table">
      <caption>판매 진행중 · 정산예정</caption>
      <thead>
        <tr>
          {['유형', '상품', '모델 번호', '옵션', '상태', '발송마감', '판매가', '수수료', '정산금액', '정산예정일', '주문번호', '보관번호'].map((name) => (
            <th key={name} scope="col">
              {name}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((row) => {
          const first = !firstOfKind.has(row.kind);
          firstOfKind.add(row.kind);
          const money = (value: bigint | null) => (value === null ? '-' : formatWon(value));
          return (
            <tr key={row.key}>
              <td>{`${row.kind === 'selling' ? '일반판매' : '보관판매'}${first ? ' · 진행 자료' : ''}`}</td>
              <td>{text(row.productName, '상품명 미확인')}</td>
              <td>{text(row.modelCode)}</td>
              <td>{text(row.option)}</td>
              <td>
                {row.detailUnconfirmed ? '상세 미확인' : STATUS_LABELS[row.status]}
                {row.reviewRequired ? <span className="badge warn">확인 필요</span> : null}
              </td>
              <td>{deadlineText(row.shippingDeadline)}</td>
              <td>{money(row.salePrice)}</td>
              <td>{money(row.fee)}</td>
              <td>{money(row.payout)}</td>
              <td>{settlementDate(row.soldDate) ?? '-'}</td>
              <td>{text(row.orderNumber)}</td>
              <td>{text(row.storageNumber)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function PeriodValues({ title, period }: { title: string; period: PeriodTotals }) {
  return (
    <div className="period-values">
      <h4>{title}</h4>
      <dl>
        <dt>판매 건수</dt>
        <dd>
          {`${grouped(period.sales)}건`} <small>{`일반 ${grouped(period.sellingCount)} · 보관 ${grouped(period.inventoryCount)}`}</small>
        </dd>
        <dt>판매 확인분</dt>
        <dd>{periodAmountText(period.salePrice)}</dd>
        <dt>정산 확인분</dt>
        <dd>{periodAmountText(period.payout)}</dd>
        <dt>확인된 순익</dt>
        <dd>{periodAmountText(period.confirmedProfit)}</dd>
      </dl>
    </div>
  );
}

function PeriodTables({ data, month, year }: { data: SalesOverview; month: string; year: string }) {
  const t = data.totals;
  const descending = (map: Map<string, PeriodTotals>) => [...map.keys()].sort().reverse();
  let excluded = `체결일 미확인 ${grouped(t.unknownTradeDates)}건 · 확인 필요 ${grouped(t.excludedNeedsCheck)}건 제외`;
  if (t.excludedUnresolved > 0) excluded += ` · 상세 미확인으로 집계 제외 ${grouped(t.excludedUnresolved)}건`;
  return (
    <details className="panel glass period-tables">
      <summary>월별 판매 내역 표로 보기</summary>
      <PeriodValues title={`이번 달 · ${month}`} period={t.months.get(month) ?? ZERO_PERIOD} />
      <PeriodValues title={`올해 · ${year}`} period={t.years.get(year) ?? ZERO_PERIOD} />
      <details>
        <summary>월별 · 연도별 판매 요약</summary>
        {descending(t.months).map((key) => (
          <PeriodValues key={`m${key}`} title={`${key} 월별`} period={t.months.get(key)!} />
        ))}
        {descending(t.years).map((key) => (
          <PeriodValues key={`y${key}`} title={`${key} 연도별`} period={t.years.get(key)!} />
        ))}
      </details>
      <PeriodValues title="전체 확인분 · 확인이 필요한 자료" period={t.total} />
      <p className="hint">{excluded}</p>
      <p className="hint">실물 미연결 판매의 확인된 금액은 포함하며 매입가와 순익은 미확인으로 남깁니다. 정산 전 금액은 확정 순익에 포함하지 않습니다.</p>
    </details>
  );
}

function collectionLine(data: SalesOverview): string[] {
  if (!data.collectionStateConsistent) return ['갱신 중인 저장 자료'];
  const phase = data.collection?.phase ?? 'idle';
  if (phase === 'idle') return ['저장된 판매 자료 기준 · 수집 상태 미확인', '전체 판매 건수는 읽기가 끝나야 알 수 있습니다.'];
  if (phase === 'complete') return ['저장된 판매 자료 기준 · 수집 상태 확인됨'];
  return [`부분 수집 자료 · ${(PHASE_LABELS as Readonly<Record<string, string>>)[phase] ?? phase}`, '전체 판매 건수는 읽기가 끝나야 알 수 있습니다.'];
}

export function DashboardScreen({ workspace, generation, authorised, go, openAccount, refreshSignal = 0, historyHold = false, salesAdapter, now = Date.now }: DashboardScreenProps) {
  const adapter = useMemo(() => salesAdapter ?? createSalesAdapter(workspace, generation), [salesAdapter, workspace, generation]);
  const sales = useSalesList(adapter, refreshSignal);
  const { state: holdingsState } = useHoldingsStore(workspace, generation, authorised, refreshSignal);
  const controller = useMemo(() => inventoryController(workspace, generation), [workspace, generation]);
  const inventory = useInventoryView(controller);
  useEffect(() => controller.start(), [controller]);
  const [clock] = useState(now);
  const { month, year } = kstPeriod(clock);

  const data = sales.data;
  const hold = historyHold || data?.collection?.historyHold === true;
  const holdings = holdingsState.snapshot;
  const reason = holdingsReason(holdingsState);
  const scopes = holdings ? bidScopes(holdings) : null;
  const manual = inventory.summary.activeUnits;

  const salesReason =
    sales.status === 'unavailable'
      ? '판매 자료는 설치된 NIVRA 앱에서 확인할 수 있습니다.'
      : hold
        ? '판매내역 읽는 중 · 합계는 끝나면 표시'
        : sales.status === 'error'
          ? sales.error
          : '저장된 판매 자료를 확인하고 있습니다.';
  const noSales: CardValue = { value: '-', detail: '', unknown: true };
  const cards = data && !hold ? salesCards(data, month, year) : null;
  const monthNumber = Number(month.slice(5, 7));

  const storage = holdings ? holdings.counts.inStock + (scopes?.storage ?? 0) : 0;
  const currentStock: CardValue = {
    value: `${grouped(manual + storage)}개`,
    detail: holdings
      ? `직접 ${grouped(manual)} + KREAM 보관 ${grouped(storage)}${scopes && scopes.storage > 0 ? ` (그중 판매 입찰 ${grouped(scopes.storage)})` : ''}`
      : `직접 등록 재고만 합산 · KREAM 보관 재고: ${reason}`,
  };
  const bidding: CardValue = holdings
    ? { value: `${grouped(holdings.counts.bidding)}건`, detail: scopes ? `일반판매 입찰 ${grouped(scopes.normal)} · 보관판매 입찰 ${grouped(scopes.storage)}` : '' }
    : { value: '-', detail: reason, unknown: true };
  const sellingPending: CardValue = !holdings
    ? { value: '-', detail: `KREAM 자료: ${reason}`, unknown: true }
    : holdings.rows.length === 0
      ? { value: '-', detail: '저장된 KREAM 자료에 거래 줄이 없습니다', unknown: true }
      : { value: `${grouped(sellingPendingCount(holdings))}개`, detail: '일반판매 체결 뒤 정산 전 · 검수 불합격 · 반송은 빼고 셈' };
  const allRead = inventory.listLoaded && inventory.shortfall === 0;

  let yearPair: CardValue = noSales;
  if (cards) {
    const count = cards.yearSales.value;
    const profit = cards.yearProfit.value;
    yearPair = { value: count === '-' && profit === '-' ? '-' : `${count} · ${profit}`, detail: cards.yearConfirmedProfit.detail };
  }

  const rows = data?.rows ?? [];
  const review = rows.filter((row) => row.reviewRequired);
  const offset = sales.offset;
  const total = data?.page.total ?? 0;
  const nothingObserved = data !== null && data.lastObservedAt === null && total === 0 && data.totals.total.sales === 0 && data.totals.excludedNeedsCheck === 0 && data.totals.excludedUnresolved === 0;
  const observed = data?.lastObservedAt ? Date.parse(data.lastObservedAt) : NaN;

  return (
    <section className="dashboard-screen">
      <PageHeader title="대시보드" />

      <section className="summary-cards" aria-label="판매·재고 요약 카드">
        {!cards ? (
          <p className="sales-notice" role="status">
            {hold ? <span className="progress-dot" aria-hidden="true" /> : null}
            {salesReason}
            {sales.status === 'error' ? (
              <button type="button" className="button" onClick={sales.reload}>
                다시 확인
              </button>
            ) : null}
          </p>
        ) : null}
        {data && !hold && data.totals.excludedNeedsCheck > 0 ? (
          <p className="hint">
            <strong>{`확인 필요 ${grouped(data.totals.excludedNeedsCheck)}건 제외`}</strong> · 판매 건수와 금액에 넣지 않은 거래입니다. 아래 판매 내역에서 확인해 주세요.
          </p>
        ) : null}
        <ShortfallWarning shortfall={inventory.shortfall} onReload={() => void controller.reload()} />
        <div className="card-grid big">
          <Card label="이번 달 매출" card={cards ? { ...cards.monthRevenue, detail: cards.monthSalePrice.detail } : noSales} big />
          <Card label="이번 달 순이익 (확인분)" card={cards ? { ...cards.monthProfit, detail: cards.monthConfirmedProfit.detail } : noSales} big highlight />
          <Card label="현재 재고" card={currentStock} big onOpen={() => go('inventory')} />
          <Card label="입찰 중" card={bidding} big onOpen={() => go(scopes && scopes.storage > 0 && scopes.normal === 0 ? 'storagePrice' : 'kream')}>
            {scopes && scopes.storage > 0 ? (
              <button type="button" className="link" onClick={() => go('storagePrice')}>
                보관판매 입찰 보기
              </button>
            ) : scopes ? (
              <span className="card-detail">보관 재고와 별도</span>
            ) : null}
            <button type="button" className="link" onClick={() => go('kreamAuto')}>
              자동입찰 보기
            </button>
          </Card>
        </div>
        <div className="card-grid small">
          <Card label="총 판매건수" card={cards?.totalSales ?? noSales} />
          <Card label="총 판매금액" card={cards?.totalRevenue ?? noSales} />
          <Card label="올해 판매건 · 순수익" card={yearPair} />
          <Card label={`${monthNumber}월 매입`} card={monthPurchaseCard(inventory.items, month, allRead)} />
          <Card label="판매중 재고" card={sellingPending} />
        </div>
      </section>

      <section className="panel glass sales-list" aria-labelledby="sales-list-title">
        <h2 id="sales-list-title">판매 내역</h2>
        {data ? (
          <ul className="collection-line">
            {collectionLine(data).map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        ) : null}
        {sales.status === 'unavailable' ? <p className="hint">판매 자료는 설치된 NIVRA 앱에서 확인할 수 있습니다.</p> : null}
        {sales.status === 'loading' ? <p className="hint">저장된 판매 자료를 확인하고 있습니다.</p> : null}
        {sales.status === 'error' ? <ErrorBox>{`${sales.error} 이전 확인 자료가 있으면 그대로 보존합니다.`}</ErrorBox> : null}
        {hold ? (
          <p className="hint">
            판매내역 읽는 중 · 합계는 끝나면 표시 <span>이전에 저장한 판매 자료는 그대로 보존합니다.</span>
          </p>
        ) : null}
        {data && data.totals.excludedUnresolved > 0 ? (
          <p className="hint">{`미확인 ${grouped(data.totals.excludedUnresolved)}건 제외 · ${hold ? '판매 합계는 보류 중이며 이 거래의 금액도 확인되지 않았습니다.' : 'KREAM이 상세를 주지 않은 거래라 금액을 몰라 아래 판매·정산 합계에 넣지 않았습니다.'}`}</p>
        ) : null}
        {data ? (
          rows.length === 0 ? (
            <p className="empty">{nothingObserved ? '저장된 판매 자료가 없습니다' : '표시할 판매 진행 자료가 없습니다'}</p>
          ) : (
            <SaleTable rows={rows} />
          )
        ) : null}
        {review.length > 0 ? (
          <div className="review-list">
            <h3>{`진행 상태 확인 필요 ${grouped(review.length)}건`}</h3>
            <ul>
              {review.map((row) => (
                <li key={row.key}>
                  {`${text(row.productName, '상품명 미확인')} · `}
                  {row.detailUnconfirmed
                    ? 'KREAM이 이 거래의 상세를 주지 않아 금액·날짜·상태를 알 수 없습니다. 다음에 읽을 때 다시 시도합니다.'
                    : '체결 여부와 저장된 관측을 확인해 주세요.'}
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        {data ? (
          <div className="pager">
            <span>{rows.length === 0 ? '저장 진행 0건' : `${grouped(offset + 1)}~${grouped(offset + rows.length)} / 저장 진행 ${grouped(total)}건`}</span>
            <button type="button" className="button" disabled={offset === 0} onClick={sales.previous}>
              이전
            </button>
            <button type="button" className="button" disabled={offset + rows.length >= total} onClick={sales.next}>
              다음
            </button>
            <button type="button" className="button" onClick={sales.reload}>
              다시 확인
            </button>
          </div>
        ) : null}
        {data ? (
          <p className="hint">
            마지막 변경 관측{' '}
            <time title={Number.isNaN(observed) ? undefined : fullTime(inSeoul(observed))}>
              {Number.isNaN(observed) ? '-' : shortTime(inSeoul(observed), inSeoul(clock))}
            </time>
          </p>
        ) : null}
      </section>

      {data && !hold ? <SalesChart months={data.totals.months} years={data.totals.years} /> : null}
      {data && !hold ? <PeriodTables data={data} month={month} year={year} /> : null}

      <p className="dashboard-foot">
        <button type="button" className="button" onClick={openAccount}>
          KREAM 연결 상태 보기
        </button>
      </p>
    </section>
  );
}
