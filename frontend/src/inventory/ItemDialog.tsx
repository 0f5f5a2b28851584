// The dialog that registers a new item or edits one. In the direct form the seller
// types the product and purchase details; texts are trimmed and checked against the
// store's byte limits before anything is sent. A new item, when the product search is
// available, starts in search mode instead: the seller finds the product on the
// marketplace and fills in the size table, which is stored as one batch. The switch
// "입력 방법" moves between the two; leaving a chosen product for the direct form
// carries its name, model number and product number over. Edits always use the
// direct form.
import { useState, type FormEvent } from 'react';
import { genericErrorMessage } from '../bridge/errorValue';
import { ErrorBox } from '../components/ErrorBox';
import type { SearchAdapter } from '../search/searchAdapter';
import { SearchPanel, type SearchView } from '../search/SearchPanel';
import type { SearchCandidate } from '../search/searchReplies';
import { Dialog } from '../components/Dialog';
import { byteLimitMessage, canonicalInput, isCalendarDate, isProductNumber, type InventoryInput, type InventoryItem } from './model';
import { SizeTable } from './SizeTable';
import { localToday } from './timeText';

interface FormFields {
  name: string;
  sku: string;
  size: string;
  productId: string;
  quantity: string;
  buyPrice: string;
  buyDate: string;
  store: string;
  memo: string;
}

function fieldsOf(item: InventoryItem | null): FormFields {
  return {
    name: item?.name ?? '',
    sku: item?.sku ?? '',
    size: item?.size ?? '',
    productId: item?.productId ?? '',
    quantity: item ? String(item.quantity) : '1',
    buyPrice: item?.buyPrice === null || item?.buyPrice === undefined ? '' : String(item.buyPrice),
    buyDate: item?.buyDate ?? localToday(),
    store: item?.store ?? '',
    memo: item?.memo ?? '',
  };
}

/** The input the form stands for, or the message of its first fault. */
export function formInput(fields: FormFields): InventoryInput | string {
  const texts = {
    name: fields.name.trim(),
    sku: fields.sku.trim(),
    size: fields.size.trim(),
    store: fields.store.trim(),
    memo: fields.memo.trim(),
  };
  const tooLong = byteLimitMessage(texts);
  if (tooLong) return tooLong;
  const productId = fields.productId.trim();
  if (productId !== '' && !isProductNumber(productId)) return 'KREAM 상품번호는 앞에 0이 없는 양의 정수로 입력해 주세요.';
  if (texts.name === '' || texts.size === '') return '상품명과 사이즈를 입력해 주세요.';
  const quantityText = fields.quantity.trim();
  const quantity = Number(quantityText);
  if (!/^[0-9]{1,4}$/.test(quantityText) || quantity < 1 || quantity > 9999) return '수량은 1~9,999 사이의 정수로 입력해 주세요.';
  const priceText = fields.buyPrice.trim();
  if (priceText !== '' && (!/^[0-9]{1,13}$/.test(priceText) || Number(priceText) > 1_000_000_000_000)) {
    return '매입가는 0 이상인 원 단위 정수로 입력해 주세요.';
  }
  const buyDate = fields.buyDate.trim();
  if (!isCalendarDate(buyDate)) return '유효한 구매일을 입력해 주세요.';
  const input: InventoryInput = {
    ...texts,
    quantity,
    buyPrice: priceText === '' ? null : Number(priceText),
    buyDate,
  };
  if (productId !== '') input.productId = productId;
  return canonicalInput(input);
}

export interface ItemDialogProps {
  /** The item to edit, or null for a new one. */
  item: InventoryItem | null;
  onSave: (input: InventoryInput) => Promise<void>;
  onClose: () => void;
  /** The product search; a new item starts in search mode when it is available. */
  search?: SearchAdapter | null;
  /** Stores the size table's inputs as one batch; rejects with the failure to show. */
  onSaveBatch?: (inputs: InventoryInput[]) => Promise<void>;
}

type Mode = 'search' | 'direct';

const DESCRIPTIONS = {
  direct: '직접 확인한 상품과 매입 정보를 입력하세요.',
  sizes: '사이즈마다 가진 수량과 개당 매입가를 입력하세요.',
  search: 'KREAM에서 상품을 찾아 사이즈별 수량과 매입가를 입력하세요.',
};

export function ItemDialog({ item, onSave, onClose, search, onSaveBatch }: ItemDialogProps) {
  const searchable = item === null && search?.available === true && onSaveBatch !== undefined;
  const [mode, setMode] = useState<Mode>(searchable ? 'search' : 'direct');
  const [chosen, setChosen] = useState<SearchCandidate | null>(null);
  const [searchView, setSearchView] = useState<SearchView | undefined>(undefined);
  const [fields, setFields] = useState<FormFields>(() => fieldsOf(item));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  function toDirect() {
    if (mode === 'direct') return;
    if (chosen) {
      const product = chosen;
      setFields((current) => ({ ...current, name: product.name || product.modelNo, sku: product.modelNo, productId: product.productId }));
    }
    setError('');
    setMode('direct');
  }

  async function saveBatch(inputs: InventoryInput[]) {
    setSaving(true);
    try {
      await onSaveBatch!(inputs);
    } catch (failure) {
      setSaving(false);
      throw failure;
    }
  }

  const field = (name: keyof FormFields) => ({
    value: fields[name],
    onChange: (event: { target: { value: string } }) => setFields((current) => ({ ...current, [name]: event.target.value })),
  });

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (saving) return;
    const input = formInput(fields);
    if (typeof input === 'string') {
      setError(input);
      return;
    }
    setSaving(true);
    setError('');
    try {
      await onSave(input);
    } catch (failure) {
      setError(genericErrorMessage(failure));
      setSaving(false);
    }
  }

  const description = mode === 'direct' ? DESCRIPTIONS.direct : chosen ? DESCRIPTIONS.sizes : DESCRIPTIONS.search;

  return (
    <Dialog title={item ? '재고 수정' : '새 재고'} description={description} onClose={onClose} closeDisabled={saving} wide={mode === 'search'}>
      {searchable ? (
        <div className="input-mode" role="radiogroup" aria-label="입력 방법">
          <button type="button" role="radio" aria-checked={mode === 'search'} disabled={saving} onClick={() => setMode('search')}>
            KREAM에서 찾기
          </button>
          <button type="button" role="radio" aria-checked={mode === 'direct'} disabled={saving} onClick={toDirect}>
            직접 입력
          </button>
        </div>
      ) : null}
      {mode === 'search' && search && chosen ? (
        <SizeTable
          adapter={search}
          product={chosen}
          saving={saving}
          onSave={saveBatch}
          onBack={() => setChosen(null)}
          onDirect={toDirect}
          onCancel={onClose}
        />
      ) : null}
      {mode === 'search' && search && !chosen ? (
        <>
          <SearchPanel adapter={search} initial={searchView} onSelect={setChosen} onDirect={toDirect} onView={setSearchView} />
          <div className="dialog-actions">
            <button type="button" onClick={onClose}>
              취소
            </button>
          </div>
        </>
      ) : null}
      {mode === 'direct' ? (
        <form className="item-form" onSubmit={submit} noValidate>
          <label>
            상품명
            <input required {...field('name')} />
          </label>
          <label>
            모델 번호
            <input {...field('sku')} />
          </label>
          <label>
            사이즈
            <input required {...field('size')} />
          </label>
          <label>
            KREAM 상품번호 <span className="field-optional">선택</span>
            <input maxLength={20} inputMode="numeric" placeholder="상품 주소 /products/ 뒤의 숫자" {...field('productId')} />
            <small>상품번호가 있으면 해당 상품의 사진을 표시합니다.</small>
          </label>
          <label>
            수량
            <input type="number" min={1} max={9999} step={1} required {...field('quantity')} />
          </label>
          <label>
            개당 매입가
            <input type="number" min={0} max={1_000_000_000_000} step={1} placeholder="미확인은 비워두세요" {...field('buyPrice')} />
          </label>
          <label>
            구매일
            <input type="date" required {...field('buyDate')} />
          </label>
          <label>
            구매처
            <input placeholder="구매한 곳" {...field('store')} />
          </label>
          <label>
            메모
            <textarea placeholder="보관 위치 등 필요한 내용을 남기세요" {...field('memo')} />
          </label>
          <p className="form-note">매입가가 비어 있는 재고는 원가 합계에서 분리됩니다.</p>
          {error ? <ErrorBox>{error}</ErrorBox> : null}
          <div className="dialog-actions">
            <button type="button" onClick={onClose} disabled={saving}>
              취소
            </button>
            <button type="submit" className="primary" disabled={saving}>
              {saving ? '저장 중…' : '재고 저장'}
            </button>
          </div>
        </form>
      ) : null}
    </Dialog>
  );
}
