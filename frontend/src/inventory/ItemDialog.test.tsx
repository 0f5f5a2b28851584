// The item dialog's search mode inside the shell: find a product, fill in its size
// table, store the sizes as one batch; the switch to the direct form and back.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeNativeInventory, type FakeNativeInventory } from '../test/fakeNativeInventory';
import { createInventoryAdapter } from './adapter';
import { forgetBatches } from './batchRegistration';
import { resetInventoryControllers } from './inventoryController';
import { InventoryScreen } from './InventoryScreen';

const DUNK = {
  productId: '12345',
  name: '나이키 덩크 로우 판다',
  nameKo: '나이키 덩크 로우 판다',
  nameEn: 'Nike Dunk Low Panda',
  brand: 'Nike',
  modelNo: 'DD1391-100',
  image: null,
  url: 'https://kream.co.kr/products/12345',
};

const optionsReply = (sizes: string[]) => ({
  productId: '12345',
  complete: false,
  cached: false,
  sizes: sizes.map((size, i) => ({ size, optionId: i + 1, productId: '12345', key: size, name: size, nameDisplay: size, displayOrder: i })),
});

let native: FakeNativeInventory;

beforeEach(() => {
  localStorage.clear();
  forgetBatches();
  resetInventoryControllers();
  native = installFakeNativeInventory();
  native.override('kream_product_search', (_name, payload) => ({ keyword: String(payload.keyword).trim(), candidates: [DUNK], cached: false }));
  native.override('kream_product_options', () => optionsReply(['250', '260', '270']));
});
afterEach(() => {
  cleanup();
  native.remove();
  resetInventoryControllers();
});

async function openNewItem() {
  const button = await screen.findByRole('button', { name: '새 재고' });
  await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(button);
  return screen.getByRole('dialog', { name: '새 재고' });
}

async function chooseDunk(dialog: HTMLElement) {
  const form = within(dialog).getByRole('form', { name: 'KREAM 상품 찾기' });
  fireEvent.change(within(form).getByRole('searchbox', { name: '상품 검색' }), { target: { value: 'dd1391' } });
  fireEvent.click(within(form).getByRole('button', { name: '검색' }));
  fireEvent.click(await within(dialog).findByRole('button', { name: '나이키 덩크 로우 판다, 모델 번호 DD1391-100, Nike' }));
}

const type = (dialog: HTMLElement, label: string, value: string) =>
  fireEvent.change(within(dialog).getByLabelText(label, { exact: true }), { target: { value } });

describe('item dialog search mode', () => {
  it('stores the sizes with a quantity as one batch and shows its message', async () => {
    render(<InventoryScreen />);
    const dialog = await openNewItem();
    expect(within(dialog).getByRole('radio', { name: 'KREAM에서 찾기' }).getAttribute('aria-checked')).toBe('true');
    expect(within(dialog).getByText('KREAM에서 상품을 찾아 사이즈별 수량과 매입가를 입력하세요.')).toBeTruthy();
    await chooseDunk(dialog);

    expect(within(dialog).getByText('KREAM 상품번호 12345')).toBeTruthy();
    expect(within(dialog).getByText('DD1391-100 · Nike')).toBeTruthy();
    await within(dialog).findByRole('table', { name: '사이즈별 수량 · 개당 매입가' });
    type(dialog, '250 수량', '2');
    type(dialog, '250 개당 매입가', '120000');
    type(dialog, '270 수량', '1');
    type(dialog, '구매처', '무신사');
    fireEvent.click(within(dialog).getByRole('button', { name: '재고 저장' }));

    expect(await screen.findByText('재고 2건을 한 번에 등록했습니다.')).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    const stored = (await native.store.run('inventory_list', { workspace: 'lab-main', query: 'dd1391', status: 'in_stock', offset: 0, limit: 10 })) as {
      items: Array<{ name: string; size: string; quantity: number; buyPrice: number | null; store: string; productId?: string }>;
    };
    expect(stored.items.map((i) => [i.name, i.size, i.quantity, i.buyPrice, i.store, i.productId]).sort()).toEqual([
      ['나이키 덩크 로우 판다', '250', 2, 120000, '무신사', '12345'],
      ['나이키 덩크 로우 판다', '270', 1, null, '무신사', '12345'],
    ]);
  });

  it('keeps the dialog open with the table message and stores nothing on a fault', async () => {
    render(<InventoryScreen />);
    const dialog = await openNewItem();
    await chooseDunk(dialog);
    await within(dialog).findByRole('table');
    type(dialog, '260 개당 매입가', '90000');
    fireEvent.click(within(dialog).getByRole('button', { name: '재고 저장' }));
    expect(within(dialog).getByRole('alert').textContent).toBe('260에 매입가만 입력되어 있습니다. 수량을 입력하거나 매입가를 지워 주세요.');
    expect(native.calls.some((c) => c.name === 'inventory_import_apply_start')).toBe(false);
  });

  it('carries the chosen product to the direct form and comes back to the same search', async () => {
    render(<InventoryScreen />);
    const dialog = await openNewItem();
    await chooseDunk(dialog);
    fireEvent.click(within(dialog).getByRole('radio', { name: '직접 입력' }));
    expect(within(dialog).getByText('직접 확인한 상품과 매입 정보를 입력하세요.')).toBeTruthy();
    expect((within(dialog).getByLabelText('상품명', { exact: true }) as HTMLInputElement).value).toBe('나이키 덩크 로우 판다');
    expect((within(dialog).getByLabelText('모델 번호', { exact: true }) as HTMLInputElement).value).toBe('DD1391-100');
    expect((within(dialog).getByLabelText(/KREAM 상품번호/) as HTMLInputElement).value).toBe('12345');

    fireEvent.click(within(dialog).getByRole('radio', { name: 'KREAM에서 찾기' }));
    expect(within(dialog).getByText('사이즈마다 가진 수량과 개당 매입가를 입력하세요.')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '다른 상품 고르기' }));
    expect(within(dialog).getByText('상품 1개를 찾았습니다. 재고에 넣을 상품을 눌러 주세요.')).toBeTruthy();
    expect((within(dialog).getByRole('searchbox', { name: '상품 검색' }) as HTMLInputElement).value).toBe('dd1391');
  });

  it('offers a new read and direct entry when the sizes cannot be read', async () => {
    native.override('kream_product_options', () => {
      native.override('kream_product_options', () => optionsReply(['250']));
      throw { code: 'SEARCH_RATE_LIMITED', message: 'native text' };
    });
    render(<InventoryScreen />);
    const dialog = await openNewItem();
    await chooseDunk(dialog);
    const alert = await within(dialog).findByRole('alert');
    expect(alert.textContent).toContain('KREAM이 잠시 쉬어 달라고 해서 상품 읽기를 멈췄습니다.');
    fireEvent.click(within(alert).getByRole('button', { name: '다시 읽기' }));
    expect(await within(dialog).findByLabelText('250 수량')).toBeTruthy();
  });

  it('uses the direct form only for an edit, and for a new item in the browser preview', async () => {
    render(<InventoryScreen />);
    const list = await screen.findByRole('list', { name: '재고 목록' });
    fireEvent.click(within(list).getAllByRole('button')[0]);
    fireEvent.click(screen.getByRole('button', { name: '재고 수정' }));
    const edit = screen.getByRole('dialog', { name: '재고 수정' });
    expect(within(edit).queryByRole('radiogroup', { name: '입력 방법' })).toBeNull();
    expect(within(edit).getByLabelText('상품명', { exact: true })).toBeTruthy();

    cleanup();
    resetInventoryControllers();
    native.remove();
    render(<InventoryScreen adapter={createInventoryAdapter({ native: false })} />);
    const dialog = await openNewItem();
    expect(within(dialog).queryByRole('radiogroup', { name: '입력 방법' })).toBeNull();
    expect(within(dialog).getByLabelText('상품명', { exact: true })).toBeTruthy();
  });
});
