// The item dialog's size table: the sizes of the product chosen in the search, each
// with a quantity and a per-unit price, and the purchase details they share. The
// sizes are read with the patient call, so a marketplace tab busy with other work
// delays the table instead of failing it. Only sizes with a quantity are stored, all
// in one batch registration.
import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { genericErrorMessage } from '../bridge/errorValue';
import { ErrorBox } from '../components/ErrorBox';
import { CandidateThumb } from '../search/CandidateThumb';
import { callPatiently, type SearchAdapter } from '../search/searchAdapter';
import type { SearchCandidate } from '../search/searchReplies';
import type { InventoryInput } from './model';
import { sizeTableInputs, type SizeEntry } from './sizeTable';
import { localToday } from './timeText';

export interface SizeTableProps {
  adapter: SearchAdapter;
  product: SearchCandidate;
  /** True while the dialog's save runs. */
  saving: boolean;
  /** Stores the inputs; rejects with the failure to show. */
  onSave: (inputs: InventoryInput[]) => Promise<void>;
  /** "다른 상품 고르기". */
  onBack: () => void;
  /** "직접 입력으로 계속" after the sizes could not be read. */
  onDirect: () => void;
  onCancel: () => void;
}

type Load = { state: 'loading' } | { state: 'failed'; message: string } | { state: 'ready'; entries: SizeEntry[] };

export function SizeTable({ adapter, product, saving, onSave, onBack, onDirect, onCancel }: SizeTableProps) {
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [shared, setShared] = useState({ buyDate: localToday(), store: '', memo: '' });
  const [error, setError] = useState('');
  const reading = useRef<AbortController | null>(null);
  const titleId = useId();

  const read = useCallback(() => {
    reading.current?.abort();
    const own = new AbortController();
    reading.current = own;
    setLoad({ state: 'loading' });
    callPatiently(() => adapter.options(product.productId), { signal: own.signal }).then(
      (reply) => {
        if (!own.signal.aborted) setLoad({ state: 'ready', entries: reply.sizes.map((s) => ({ size: s.size, quantity: '', price: '' })) });
      },
      (failure: unknown) => {
        if (!own.signal.aborted) setLoad({ state: 'failed', message: genericErrorMessage(failure) });
      },
    );
  }, [adapter, product.productId]);

  useEffect(() => {
    read();
    return () => reading.current?.abort();
  }, [read]);

  const setEntry = (index: number, member: 'quantity' | 'price', value: string) =>
    setLoad((current) =>
      current.state === 'ready'
        ? { state: 'ready', entries: current.entries.map((entry, i) => (i === index ? { ...entry, [member]: value } : entry)) }
        : current,
    );

  const sharedField = (name: keyof typeof shared) => ({
    value: shared[name],
    onChange: (event: { target: { value: string } }) => setShared((current) => ({ ...current, [name]: event.target.value })),
  });

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (saving || load.state !== 'ready') return;
    const inputs = sizeTableInputs(product, load.entries, shared);
    if (typeof inputs === 'string') {
      setError(inputs);
      return;
    }
    setError('');
    try {
      await onSave(inputs);
    } catch (failure) {
      setError(genericErrorMessage(failure));
    }
  }

  return (
    <div className="size-table-view">
      <div className="size-product">
        <CandidateThumb
          image={product.image}
          size={72}
          productId={product.productId}
          name={product.name || product.modelNo}
          workspace={adapter.workspace}
        />
        <div>
          <strong>{product.name || product.modelNo}</strong>
          <span className="size-product-meta">{product.brand ? `${product.modelNo} · ${product.brand}` : product.modelNo}</span>
          <span className="size-product-meta">{`KREAM 상품번호 ${product.productId}`}</span>
        </div>
      </div>
      <h3 id={titleId}>사이즈별 수량 · 개당 매입가</h3>
      {load.state === 'loading' ? <p className="form-note">KREAM에서 사이즈를 읽는 중입니다.</p> : null}
      {load.state === 'failed' ? (
        <ErrorBox>
          {load.message}{' '}
          <button type="button" onClick={read}>
            다시 읽기
          </button>{' '}
          <button type="button" onClick={onDirect}>
            직접 입력으로 계속
          </button>
        </ErrorBox>
      ) : null}
      <form className="item-form" onSubmit={submit} noValidate>
        {load.state === 'ready' ? (
          <>
            <div className="size-table-scroll">
              <table className="size-table" aria-labelledby={titleId}>
                <thead>
                  <tr>
                    <th scope="col">사이즈</th>
                    <th scope="col">수량</th>
                    <th scope="col">개당 매입가</th>
                  </tr>
                </thead>
                <tbody>
                  {load.entries.map((entry, index) => (
                    <tr key={entry.size}>
                      <th scope="row">{entry.size}</th>
                      <td>
                        <input
                          inputMode="numeric"
                          aria-label={`${entry.size} 수량`}
                          placeholder="0"
                          value={entry.quantity}
                          onChange={(event) => setEntry(index, 'quantity', event.target.value)}
                        />
                      </td>
                      <td>
                        <input
                          inputMode="numeric"
                          aria-label={`${entry.size} 개당 매입가`}
                          placeholder="미확인"
                          value={entry.price}
                          onChange={(event) => setEntry(index, 'price', event.target.value)}
                        />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            <label>
              구매일
              <input type="date" required {...sharedField('buyDate')} />
            </label>
            <label>
              구매처
              <input placeholder="구매한 곳" {...sharedField('store')} />
            </label>
            <label>
              메모
              <textarea placeholder="보관 위치 등 필요한 내용을 남기세요" {...sharedField('memo')} />
            </label>
            <p className="form-note">
              수량을 입력한 사이즈만 저장됩니다. 매입가를 비워 두면 미확인, 0을 쓰면 0원입니다. KREAM 공개 화면에는 최근 거래가 없는 사이즈가 빠질 수 있어 이 목록이 전부라고 보장하지 않습니다.
            </p>
          </>
        ) : null}
        {error ? <ErrorBox>{error}</ErrorBox> : null}
        <div className="dialog-actions">
          <button type="button" onClick={onBack} disabled={saving}>
            다른 상품 고르기
          </button>
          <button type="button" onClick={onCancel} disabled={saving}>
            취소
          </button>
          {load.state === 'ready' ? (
            <button type="submit" className="primary" disabled={saving}>
              {saving ? '저장 중…' : '재고 저장'}
            </button>
          ) : null}
        </div>
      </form>
    </div>
  );
}
