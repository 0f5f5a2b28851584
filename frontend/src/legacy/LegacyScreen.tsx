// The ledger import page ("기존 자료 이전"): choose a copy of the older edition, pick an
// owner and account scope, preview it, apply it to the ledger as a polled background
// job, confirm stored requests without the file, and look at what a stored scope holds.
import { useMemo } from 'react';
import { ErrorBox } from '../components/ErrorBox';
import { PageHeader } from '../components/PageHeader';
import { formatWon, settlementScopeLabel } from '../lib/format';
import { ProductPhoto } from '../photo/ProductPhoto';
import { createLegacyAdapter, type AmountTotal, type LegacyAdapter } from './legacyAdapter';
import type { LedgerScope, LedgerTotals, LegacyDashboard, LegacySale, LegacyUnit } from './legacyReplies';
import { useLegacyImport, VIEW_PAGE_SIZE, type LegacyViews } from './useLegacyImport';
import './legacy.css';

export interface LegacyScreenProps {
  workspace: string;
  /** The adapter to use instead of the workspace's own (tests). */
  adapter?: LegacyAdapter;
  /** Opens the tax-portal workbook dialog for a stored scope; without it the button is not offered. */
  onOpenWorkbook?: (scope: LedgerScope) => void;
}

const grouped = (n: number | bigint) => n.toLocaleString('ko-KR');
const short = (hash: string | null) => (hash === null ? '미지정' : hash.slice(0, 8));

const STAGE_LABELS: Readonly<Record<string, string>> = {
  reading: '복사본 읽는 중',
  validating: '범위와 관계 확인 중',
  applying: '새 원장에 자료 기록 중',
  reconciling: '이전 전후 대조 중',
  committing: '저장 확정 중',
};

const UNIT_STATUS_LABELS: Readonly<Record<string, string>> = {
  available: '판매 가능',
  selling: '판매 진행',
  sold: '판매 완료',
  return_pending: '반송 대기',
};

const ATTENTION_TEXTS = { misdelivery: '오배송 확인 대기', reason_unknown: '취소 사유 확인 대기' } as const;
const kindLabel = (kind: 'selling' | 'inventory') => (kind === 'selling' ? '일반판매' : '보관판매');

function rangeText(offset: number, count: number, total: number): string {
  return `${grouped(count === 0 ? 0 : offset + 1)}~${grouped(offset + count)} / ${grouped(total)}건`;
}

function UnitEntry({ unit, workspace, photoScope }: { unit: LegacyUnit; workspace: string; photoScope: string }) {
  let status = unit.statusUnconfirmed ? '판매 상태 미확인(상세를 못 받은 거래)' : (UNIT_STATUS_LABELS[unit.status] ?? '확인 필요');
  if (unit.deletedAt !== null) status += ' · 삭제 기록 보존';
  return (
    <li className="legacy-unit">
      <ProductPhoto workspace={workspace} scopeKey={photoScope} productId={unit.productId} name={unit.productName} />
      <div>
        <strong>{unit.productName}</strong>
        <p>{`${unit.modelCode ?? '품번 미확인'} · ${unit.size ?? '사이즈 미확인'} · ${status}`}</p>
        {unit.inspectionMark ? <p>검수 불합격 표시 보존</p> : null}
        {unit.attention ? <p>{ATTENTION_TEXTS[unit.attention]}</p> : null}
        <p>{`${formatWon(unit.purchasePrice)} · ${unit.purchaseDate ?? '구매일 미확인'}`}</p>
        {unit.attentionQuestions.length > 0 ? (
          <details>
            <summary>{`거래별 확인 기록 ${grouped(unit.attentionQuestions.length)}건`}</summary>
            <ul>
              {unit.attentionQuestions.map((q) => (
                <li key={`${q.kind}:${q.externalId}`}>{`${kindLabel(q.kind)} ${q.externalId} · ${q.question ? ATTENTION_TEXTS[q.question] : '재질문 방지 기록'}`}</li>
              ))}
            </ul>
          </details>
        ) : null}
      </div>
    </li>
  );
}

function SaleEntry({ sale }: { sale: LegacySale }) {
  const status = sale.status === 'sold' ? '판매 완료' : sale.status === 'selling' ? '판매 진행' : '불발·반송 기록';
  return (
    <li className="legacy-sale">
      <strong>{`${kindLabel(sale.kind)} ${sale.externalId}`}</strong>
      {sale.detailUnconfirmed ? (
        <>
          <p>{`실물 ${sale.unitId} · 상세 미확인 · 확인 필요`}</p>
          <p className="hint">KREAM이 이 거래의 상세를 주지 않아 판매가·정산금·수수료·체결일을 알 수 없습니다. 예전에 저장된 값은 보이지 않습니다.</p>
        </>
      ) : (
        <>
          <p>{`실물 ${sale.unitId} · ${status} · 체결일 ${sale.saleDate ?? '미확인'}`}</p>
          <p>{`판매가 ${formatWon(sale.salePrice)} · 정산금 ${formatWon(sale.payout)} · 수수료 ${formatWon(sale.fee)}`}</p>
        </>
      )}
    </li>
  );
}

function TotalsLine({ label, totals }: { label: string; totals: LedgerTotals }) {
  return <li>{`${label} · 판매 ${grouped(totals.sales)}건 · 판매금액 ${formatWon(totals.revenue.known)} · 순이익 ${formatWon(totals.confirmedProfit.known)}`}</li>;
}

function Aggregates({ dashboard }: { dashboard: LegacyDashboard }) {
  const profit = dashboard.total.confirmedProfit;
  const descending = (map: Map<string, LedgerTotals>) => [...map.keys()].sort().reverse();
  return (
    <section className="panel glass" aria-labelledby="legacy-aggregates">
      <h3 id="legacy-aggregates">원장 판매 집계</h3>
      <p>{`확인된 순이익 부분합 ${formatWon(profit.known)} · 원가 또는 정산 미확인 ${grouped(profit.unknown)}건 · 체결일 미확인 ${grouped(dashboard.unknownTradeDates)}건`}</p>
      <p className="hint">저장된 자료의 부분 집계입니다. 실물 연결이 미확인인 판매는 검토 대기로 남고 합계에서 제외합니다. 환불 금액 합계는 제공하지 않습니다.</p>
      <p>{`합계에서 제외한 보류 판매 ${grouped(dashboard.heldSales)}건`}</p>
      {dashboard.notes.length > 0 ? (
        <ul className="hint">
          {dashboard.notes.map((note, i) => (
            <li key={i}>{note}</li>
          ))}
        </ul>
      ) : null}
      <h4>KST 월별 집계</h4>
      <ul>
        {descending(dashboard.months).map((key) => (
          <TotalsLine key={key} label={key} totals={dashboard.months.get(key)!} />
        ))}
      </ul>
      <h4>KST 연도별 집계</h4>
      <ul>
        {descending(dashboard.years).map((key) => (
          <TotalsLine key={key} label={key} totals={dashboard.years.get(key)!} />
        ))}
      </ul>
    </section>
  );
}

function Views({ views, workspace, scope, busy, pageUnits, pageSales }: { views: LegacyViews; workspace: string; scope: LedgerScope; busy: boolean; pageUnits: (offset: number) => void; pageSales: (offset: number) => void }) {
  const { units, sales, unitOffset, saleOffset } = views;
  const photoScope = `legacy:${scope.ownerHash}:${scope.accountHash}`;
  return (
    <>
      <section className="panel glass" aria-labelledby="legacy-units">
        <h3 id="legacy-units">연결된 실물 재고</h3>
        {units.items.length === 0 ? (
          <p className="hint">이 범위에 연결된 실물이 없습니다. 확인된 정산 자료는 홈택스 XLS 출력에서 별도로 조회할 수 있습니다.</p>
        ) : (
          <ul className="legacy-list">
            {units.items.map((unit) => (
              <UnitEntry key={unit.unitId} unit={unit} workspace={workspace} photoScope={photoScope} />
            ))}
          </ul>
        )}
        <div className="pager">
          <span>{rangeText(unitOffset, units.items.length, units.total)}</span>
          <button type="button" className="button" disabled={busy || unitOffset === 0} onClick={() => pageUnits(Math.max(0, unitOffset - VIEW_PAGE_SIZE))}>
            이전
          </button>
          <button type="button" className="button" disabled={busy || unitOffset + units.items.length >= units.total} onClick={() => pageUnits(unitOffset + VIEW_PAGE_SIZE)}>
            다음
          </button>
        </div>
      </section>
      <section className="panel glass" aria-labelledby="legacy-sales">
        <h3 id="legacy-sales">연결된 판매 기록</h3>
        {sales.items.length === 0 ? (
          <p className="hint">이 범위에 연결된 판매 기록이 없습니다.</p>
        ) : (
          <ul className="legacy-list">
            {sales.items.map((sale) => (
              <SaleEntry key={`${sale.kind}:${sale.externalId}`} sale={sale} />
            ))}
          </ul>
        )}
        <div className="pager">
          <span>{rangeText(saleOffset, sales.items.length, sales.total)}</span>
          <button type="button" className="button" disabled={busy || saleOffset === 0} onClick={() => pageSales(Math.max(0, saleOffset - VIEW_PAGE_SIZE))}>
            판매 이전
          </button>
          <button type="button" className="button" disabled={busy || saleOffset + sales.items.length >= sales.total} onClick={() => pageSales(saleOffset + VIEW_PAGE_SIZE)}>
            판매 다음
          </button>
        </div>
      </section>
      {views.dashboard ? <Aggregates dashboard={views.dashboard} /> : null}
    </>
  );
}

const amountText = (amount: AmountTotal) => formatWon(amount.known);

export function LegacyScreen({ workspace, adapter: given, onOpenWorkbook }: LegacyScreenProps) {
  const adapter = useMemo(() => given ?? createLegacyAdapter(workspace), [given, workspace]);
  const page = useLegacyImport(adapter);
  const s = page.state;
  const native = adapter.available;
  const preview = s.preview;
  const canPress = s.confirmed && preview?.canApply === true && s.result === null && !s.busy;

  return (
    <section className="legacy-screen">
      <PageHeader title="기존 자료 이전" status={<p className="hint">기존 앱 복사본의 재고를 새 원장으로 옮기고, 이전한 자료를 확인합니다.</p>} />
      {!native ? <p className="notice">자료 이전은 NIVRA 앱에서 사용할 수 있습니다.</p> : null}
      <p className="hint">원장 파일 출력 · 백업 복원 · 자동 백업 · 수동 원장 · 초기 재고 등록은 도구 &gt; 자료 · 복구에 있습니다.</p>
      <details className="panel glass">
        <summary>이전 전에 확인할 점</summary>
        <p>이전하려면 기존 앱을 종료한 뒤 만든 재고 복사본(SQLite 파일)을 선택하세요.</p>
        <p>기존 앱의 자료는 바꾸지 않습니다. 실물 재고 파일만 옮길 수 있고, Excel·CSV·영수증 파일은 옮길 수 없습니다.</p>
      </details>

      {s.pending.length > 0 ? (
        <section className="panel glass" aria-labelledby="legacy-pending">
          <h3 id="legacy-pending">이전 요청 결과 확인</h3>
          <p>{`확인하지 않은 요청 ${grouped(s.pending.length)}건을 새 원장에 보관했습니다. 저장된 요청은 원본 파일 없이 확인할 수 있습니다.`}</p>
          {s.pending.map((request, i) => (
            <button key={request.commandId} type="button" className="button" title={`계정 구분 ${short(request.scope.accountHash)}`} disabled={s.busy} onClick={() => void page.recoverPending(request)}>
              {`이전 요청 ${i + 1} 저장 결과 확인`}
            </button>
          ))}
        </section>
      ) : null}

      <section className="panel glass legacy-source">
        <div className="panel-row">
          <button type="button" className={preview?.canApply ? 'button' : 'button primary'} disabled={s.busy || s.held !== null || !native} onClick={() => void page.choose()}>
            복사본 선택
          </button>
          {s.source ? <span>{s.source.displayName}</span> : null}
        </div>
        {s.sourceScopes.length > 0 ? (
          <label>
            이전할 소유자·계정 범위
            <select value={s.selected} disabled={s.busy} onChange={(event) => page.selectSourceScope(Number(event.target.value))}>
              {s.sourceScopes.map((scope, i) => (
                <option key={`${scope.ownerHash}:${scope.accountHash}`} value={i} disabled={scope.accountHash === null} title={`구분 코드 ${short(scope.ownerHash)} · ${short(scope.accountHash)}`}>
                  {`복사본 자료 ${i + 1}번 · 실물 ${grouped(scope.units)}개${scope.accountHash === null ? ' · 계정 미지정(이전 불가)' : ''}`}
                </option>
              ))}
            </select>
            <span className="hint">복사본 안의 소유자·계정 구분입니다. 계정이 정해지지 않은 자료는 이전할 수 없습니다.</span>
          </label>
        ) : null}
        {s.sourceScopes.length > 0 ? (
          <button type="button" className="button" disabled={s.busy || s.selected < 0 || !native} onClick={() => void page.previewScope()}>
            읽기 미리보기
          </button>
        ) : null}
      </section>

      {preview || s.result ? (
        <section className="panel glass" aria-label="검사 상태">
          <dl className="legacy-facts">
            <dt>검사 상태</dt>
            <dd>{s.result ? '새 원장 적용 결과' : '읽기 미리보기 · 저장 전'}</dd>
            {preview ? (
              <>
                <dt>실물 / 판매 / 관찰</dt>
                <dd>{`${grouped(preview.summary.tableCounts.units)} / ${grouped(preview.summary.tableCounts.sales)} / ${grouped(preview.summary.tableCounts.observations)}건`}</dd>
                <dt>확인된 원가 부분합</dt>
                <dd>{`${amountText(preview.summary.purchaseCost)} · 미확인 ${grouped(preview.summary.purchaseCost.unknown)}개`}</dd>
                <dt>판매금액 부분합</dt>
                <dd>{amountText(preview.summary.salePrice)}</dd>
                <dt>정산금 / 수수료 부분합</dt>
                <dd>{`${amountText(preview.summary.payout)} / ${amountText(preview.summary.fee)}`}</dd>
                <dt>정산금 / 수수료 미확인</dt>
                <dd>{`${grouped(preview.summary.payout.unknown)} / ${grouped(preview.summary.fee.unknown)}건`}</dd>
                <dt>검토 대기 / 관계 오류</dt>
                <dd>{`${grouped(preview.summary.openReviewCount)} / ${grouped(preview.summary.orphanCount)}건`}</dd>
              </>
            ) : null}
          </dl>
          {preview && preview.blockers.length > 0 ? (
            <p>{`이 자료는 적용을 보류했습니다. 오류 코드: ${preview.blockers.join(', ')}${preview.unsupportedTables.length > 0 ? ` · 지원하지 않는 테이블: ${preview.unsupportedTables.join(', ')}` : ''}`}</p>
          ) : null}
          {s.result ? (
            <p>
              {preview
                ? `저장 후 자료·건수·금액·관계 대조 차이 ${grouped(s.result.reconciliation.differenceCount)}건 · 원장 버전 ${s.result.revision}`
                : `저장 자료 대조 차이 ${grouped(s.result.reconciliation.differenceCount)}건 · 원장 버전 ${s.result.revision}`}
            </p>
          ) : null}
          <details>
            <summary>이전 범위와 제외 정보</summary>
            <p>쿠키·인증 자료·원응답·원본 첨부파일은 이전하지 않습니다. 필요한 연결번호·실물·관찰·검토 상태를 서로 다른 기록으로 보존합니다.</p>
            <p>검토 사유와 구매 연결 내부 키는 지문으로만 보존하며 원문을 새 원장에 복사하지 않습니다.</p>
          </details>
          {preview ? (
            <div className="legacy-apply">
              <label>
                <input type="checkbox" checked={s.confirmed} disabled={s.busy || !preview.canApply || s.result !== null} onChange={(event) => page.setConfirmed(event.target.checked)} />
                선택한 범위의 자료를 이 앱의 원장에 적용합니다. 기존 복사본은 유지됩니다.
              </label>
              <button type="button" className="button primary" disabled={!canPress} onClick={() => void page.apply()}>
                {s.held ? '같은 요청으로 결과 다시 확인' : '새 원장에 적용'}
              </button>
            </div>
          ) : null}
        </section>
      ) : null}

      {s.progress ? (
        <section className="panel glass legacy-progress" aria-label="이전 진행">
          <p>{STAGE_LABELS[s.progress.stage] ?? '이전 작업 중'}</p>
          {s.progress.total > 0 ? <progress max={Math.max(1, s.progress.total)} value={s.progress.completed} /> : <progress max={1} />}
          <p>{s.progress.total > 0 ? `${grouped(s.progress.completed)} / ${grouped(s.progress.total)}건` : '읽기 단계는 완료 후 중단을 확인합니다.'}</p>
          {s.held ? (
            <button type="button" className="button" disabled={s.cancelRequested} onClick={() => void page.cancel()}>
              {s.cancelRequested ? '중단 결과 확인 중' : '중단 요청'}
            </button>
          ) : null}
        </section>
      ) : s.busy ? (
        <p className="hint" role="status">
          선택한 자료를 확인하고 있습니다.
        </p>
      ) : null}
      {s.error ? <ErrorBox>{s.error}</ErrorBox> : null}
      {s.status ? (
        <p className="status-text" role="status">
          {s.status}
        </p>
      ) : null}

      {s.imported.length > 0 ? (
        <section className="panel glass">
          <label>
            조회한 정산 · 이전 자료
            <select
              value={s.storedScope ? s.imported.findIndex((scope) => scope.ownerHash === s.storedScope?.ownerHash && scope.accountHash === s.storedScope?.accountHash) : -1}
              disabled={s.busy}
              onChange={(event) => void page.selectStored(s.imported[Number(event.target.value)])}
            >
              {s.imported.map((scope, i) => (
                <option key={`${scope.ownerHash}:${scope.accountHash}`} value={i} title={`구분 코드 ${short(scope.ownerHash)} · ${short(scope.accountHash)}`}>
                  {settlementScopeLabel(i + 1, s.imported.length)}
                </option>
              ))}
            </select>
          </label>
          <p className="hint">앱 재실행 후에도 저장된 조회 자료와 이전 원장을 선택할 수 있습니다. 홈택스 XLS 출력에서 확인된 정산 자료를 조회하세요.</p>
          {onOpenWorkbook && s.storedScope && s.views ? (
            <p>
              <button type="button" className="button" disabled={s.busy || !native} onClick={() => s.storedScope && onOpenWorkbook(s.storedScope)}>
                홈택스 XLS 출력
              </button>{' '}
              {s.source ? <span>{s.source.displayName}</span> : null}
            </p>
          ) : null}
        </section>
      ) : null}
      {s.views && s.storedScope ? <Views views={s.views} workspace={workspace} scope={s.storedScope} busy={s.busy} pageUnits={(o) => void page.pageUnits(o)} pageSales={(o) => void page.pageSales(o)} /> : null}
    </section>
  );
}
