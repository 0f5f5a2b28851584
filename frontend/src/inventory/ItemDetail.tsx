// The detail panels of the inventory list: an own item (with archive, restore and edit)
// and a read-only marketplace holdings row; and the archive confirmation.
import { useState } from 'react';
import { genericErrorMessage } from '../bridge/errorValue';
import { ErrorBox } from '../components/ErrorBox';
import { formatWon } from '../lib/format';
import { ProductPhoto } from '../photo/ProductPhoto';
import { Dialog } from '../components/Dialog';
import { askActions, FILTERS, type AskRequest, type DisplayRow, type HoldingsRow } from './merge';
import type { InventoryItem } from './model';
import { relativeTime } from './timeText';

export const HOLDINGS_STATUS_LABELS: Readonly<Record<string, string>> = {
  bid: '입찰 중',
  in_stock: '보관 재고',
  storage_expired: '보관 만료',
  storage_retrieving: '회수 중',
  storage_waiting: '보관 대기',
  sale: '체결',
  shipping_requested: '발송 요청',
  shipping_completed: '발송 완료',
  receiving: '입고 중',
  received: '입고 완료',
  inspecting: '검수 중',
  inspection_passed: '검수 합격',
  warehouse_moving: '창고 이동',
  inspection_failed: '검수 불합격',
  return_requested: '반송 요청',
  unknown: '확인 필요',
};

/** The photo scope of the inventory list and its details. */
export const INVENTORY_PHOTO_SCOPE = 'inventory';

export function groupLabel(group: string): string {
  return FILTERS.find(([filter]) => filter === group)?.[1] ?? group;
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <div className="fact">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

export interface OwnDetailProps {
  item: InventoryItem;
  /** The workspace the product photo is fetched for. */
  workspace: string;
  busy: boolean;
  error: string;
  onClose: () => void;
  onArchive: () => void;
  onRestore: () => void;
  onEdit: () => void;
  onStorageRequest?: (request: { keyword: string; name: string; size: string; quantity: number }) => void;
}

export function OwnItemDetail({ item, workspace, busy, error, onClose, onArchive, onRestore, onEdit, onStorageRequest }: OwnDetailProps) {
  const archived = item.status === 'archived';
  return (
    <Dialog title="재고 상세" description="현재 저장된 재고 정보입니다." onClose={onClose} closeDisabled={busy}>
      <ProductPhoto
        workspace={workspace}
        scopeKey={INVENTORY_PHOTO_SCOPE}
        productId={item.productId}
        name={item.name}
        size="large"
        lazy={false}
      />
      <span className="badge">{archived ? '정리됨' : '보유 재고'}</span>
      <h3 className="detail-name">{item.name}</h3>
      <p className="detail-model">{item.sku || '모델 번호 미입력'}</p>
      <dl className="facts">
        <Fact label="KREAM 상품번호" value={item.productId ?? '미입력'} />
        <Fact label="사이즈" value={item.size} />
        <Fact label="수량" value={`${item.quantity}개`} />
        <Fact label="개당 매입가" value={formatWon(item.buyPrice)} />
        <Fact label="구매일" value={item.buyDate} />
        <Fact label="구매처" value={item.store || '미입력'} />
        <Fact label="메모" value={item.memo || '없음'} />
      </dl>
      {error ? <ErrorBox>{error}</ErrorBox> : null}
      <div className="dialog-actions">
        {archived ? (
          <button type="button" onClick={onRestore} disabled={busy}>
            {busy ? '되돌리는 중…' : '정리함에서 되돌리기'}
          </button>
        ) : (
          <>
            <button type="button" onClick={onArchive} disabled={busy}>
              정리함으로 옮기기
            </button>
            {onStorageRequest ? (
              <button
                type="button"
                disabled={busy}
                onClick={() =>
                  onStorageRequest({ keyword: item.productId || item.sku || item.name, name: item.name, size: item.size, quantity: item.quantity })
                }
              >
                보관판매 신청 목록 담기
              </button>
            ) : null}
            <button type="button" className="primary" onClick={onEdit} disabled={busy}>
              재고 수정
            </button>
          </>
        )}
      </div>
    </Dialog>
  );
}

export interface ArchiveConfirmProps {
  item: InventoryItem;
  onConfirm: () => Promise<void>;
  onCancel: () => void;
}

export function ArchiveConfirm({ item, onConfirm, onCancel }: ArchiveConfirmProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  async function confirm() {
    setBusy(true);
    setError('');
    try {
      await onConfirm();
    } catch (failure) {
      setError(genericErrorMessage(failure));
      setBusy(false);
    }
  }
  return (
    <Dialog
      title="재고를 정리함으로 옮길까요?"
      description="원래 자료는 삭제하지 않습니다. 정리함에서 계속 확인할 수 있습니다."
      onClose={onCancel}
      closeDisabled={busy}
    >
      <p>{`${item.name} · ${item.size} · ${item.quantity}개`}</p>
      {error ? <ErrorBox>{error}</ErrorBox> : null}
      <div className="dialog-actions">
        <button type="button" onClick={onCancel} disabled={busy}>
          취소
        </button>
        <button type="button" className="primary" onClick={() => void confirm()} disabled={busy}>
          {busy ? '저장 중…' : '정리함으로 이동'}
        </button>
      </div>
    </Dialog>
  );
}

function numberLine(key: string, askId: string | null): [string, string] {
  if (key.startsWith('selling:')) return ['판매번호', askId ?? '미확인'];
  if (key.startsWith('inventory:')) return ['보관 번호', key.slice('inventory:'.length)];
  return ['KREAM 번호', key];
}

export interface HoldingsDetailProps {
  row: DisplayRow;
  /** Every holdings row (an ordinary ask is offered only when its ask id is unambiguous). */
  holdings: readonly HoldingsRow[];
  onClose: () => void;
  onOpenItem: (item: InventoryItem) => void;
  /** Opens the ask screens; without it no ask action is offered. */
  onAsk?: (request: AskRequest) => void;
}

export function HoldingsDetail({ row, holdings, onClose, onOpenItem, onAsk }: HoldingsDetailProps) {
  const holding = row.kream;
  if (!holding) return null;
  const actions = onAsk ? askActions(row, holdings) : [];
  const [numberLabel, numberValue] = numberLine(holding.key, holding.askId);
  const linked = row.manual;
  return (
    <Dialog title="KREAM 재고 상세" description="KREAM에서 읽은 자료이며 이 화면에서는 고칠 수 없습니다." onClose={onClose}>
      <span className="badge">{groupLabel(row.group)}</span>
      <h3 className="detail-name">{row.productName || '상품명 미확인'}</h3>
      <p className="detail-model">{row.modelCode || '모델 번호 미입력'}</p>
      <dl className="facts">
        <Fact label="출처" value="KREAM 수집 자료 (읽기 전용)" />
        <Fact label="옵션" value={row.option || '미확인'} />
        <Fact label="매입가(직접 등록)" value={row.buyPrice === null ? '-' : formatWon(row.buyPrice)} />
        <Fact label="판매가(KREAM)" value={row.salePrice === null ? '-' : formatWon(row.salePrice)} />
        <Fact label="KREAM 상태" value={HOLDINGS_STATUS_LABELS[holding.status] ?? '확인 필요'} />
        <Fact label={numberLabel} value={numberValue} />
        <Fact label="관측 시각" value={relativeTime(row.observedAt)} />
        {linked ? <Fact label="직접 등록 재고" value={`${linked.name} · ${linked.quantity}개`} /> : null}
        {row.needsReview ? <Fact label="확인 필요" value="같은 모델 번호·옵션의 재고가 여러 건이라 합치지 않았습니다." /> : null}
      </dl>
      {holding.group === 'inStock' && holding.key.startsWith('inventory:') && holding.status === 'in_stock' ? (
        <p className="form-note">
          창고 보관 재고에 처음 판매 입찰을 거는 기능은 아직 준비 중입니다. KREAM에서 판매 입찰을 걸면 다음 읽기 뒤 여기서 가격 변경과 자동입찰을 쓸 수 있습니다.
        </p>
      ) : null}
      <div className="dialog-actions">
        {actions.map((request) => (
          <button key={request.kind} type="button" onClick={() => onAsk?.(request)}>
            {request.kind === 'price' ? '가격 변경' : '입찰 취소'}
          </button>
        ))}
        {linked ? (
          <button type="button" onClick={() => onOpenItem(linked)}>
            직접 등록 재고 보기
          </button>
        ) : null}
        <button type="button" onClick={onClose}>
          닫기
        </button>
      </div>
    </Dialog>
  );
}
