import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeNativeInventory, type FakeNativeInventory } from '../test/fakeNativeInventory';
import { installFakeShell } from '../test/fakeShell';
import { ActivityScreen } from './ActivityScreen';
import { createInventoryAdapter } from './adapter';
import { resetInventoryControllers } from './inventoryController';
import { InventoryScreen } from './InventoryScreen';
import { photoOf } from '../photo/testPhotos';
import { itemsChecksum, type InventoryItem } from './model';
import { demoItem } from './previewStore';

function input(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label, { exact: false }), { target: { value } });
}

async function openNewItem() {
  const button = await screen.findByRole('button', { name: '새 재고' });
  await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(button);
  // Inside the shell a new item starts in search mode.
  const direct = screen.queryByRole('radio', { name: '직접 입력' });
  if (direct) fireEvent.click(direct);
  return screen.getByRole('dialog', { name: '새 재고' });
}

async function saveNewItem(name: string, sku: string) {
  await openNewItem();
  input('상품명', name);
  input('모델 번호', sku);
  input('사이즈', '270');
  input('개당 매입가', '120000');
  fireEvent.click(screen.getByRole('button', { name: '재고 저장' }));
}

function rowTexts(): string[] {
  const list = screen.queryByRole('list', { name: '재고 목록' });
  return list ? within(list).queryAllByRole('listitem').map((li) => li.textContent ?? '') : [];
}

beforeEach(() => {
  localStorage.clear();
  resetInventoryControllers();
});
afterEach(() => {
  cleanup();
  resetInventoryControllers();
});

describe('inventory screen in the browser preview', () => {
  it('shows the demo items and their totals', async () => {
    render(<InventoryScreen adapter={createInventoryAdapter({ native: false })} />);
    expect(await screen.findByText('현재 재고 48개 (직접 등록만)')).toBeTruthy();
    expect(screen.getByText('매입가 미확인 3개')).toBeTruthy();
    expect(screen.getByText(/지금은 직접 등록한 재고만 보입니다/)).toBeTruthy();
    expect(screen.getByRole('button', { name: '직접 등록 48' })).toBeTruthy();
  });
});

describe('inventory screen inside the shell', () => {
  let native: FakeNativeInventory;
  beforeEach(() => {
    native = installFakeNativeInventory();
  });
  afterEach(() => native.remove());

  it('saves a new item, shows its row and logs it', async () => {
    render(<InventoryScreen />);
    await screen.findByText('현재 재고 48개 (직접 등록만)');
    await saveNewItem('테스트 운동화', 'TS-0001');
    expect(await screen.findByText('재고를 등록했습니다.')).toBeTruthy();
    await waitFor(() => expect(rowTexts().some((t) => t.includes('테스트 운동화'))).toBe(true));
    expect(screen.getByText('현재 재고 49개 (직접 등록만)')).toBeTruthy();
    cleanup();
    render(<ActivityScreen />);
    expect(screen.getByText('재고를 등록했습니다.')).toBeTruthy();
    expect(screen.getByText('1건')).toBeTruthy();
  });

  it('keeps the form open with the message when the save is refused', async () => {
    native.override('outbox_prepare', () => {
      throw { code: 'OUTBOX_FULL', message: '확인이 필요한 저장 요청이 많습니다. 남은 요청을 먼저 확인해 주세요.' };
    });
    render(<InventoryScreen />);
    await saveNewItem('테스트 운동화', 'TS-0001');
    expect(await screen.findByText('확인이 필요한 저장 요청이 많습니다. 남은 요청을 먼저 확인해 주세요.')).toBeTruthy();
    expect(screen.getByRole('dialog', { name: '새 재고' })).toBeTruthy();
  });

  it.each([
    ['a model number over 100 bytes', { sku: 'x'.repeat(101) }, /모델 번호이\(가\) 너무 깁니다.*지금 101바이트입니다/],
    ['a product number with a leading zero', { productId: '007' }, /앞에 0이 없는 양의 정수/],
    ['quantity 0', { quantity: '0' }, /수량은 1~9,999/],
  ])('refuses %s before sending', async (_label, fields, message) => {
    render(<InventoryScreen />);
    await openNewItem();
    input('상품명', '운동화');
    input('사이즈', '270');
    if ('sku' in fields) input('모델 번호', fields.sku);
    if ('productId' in fields) input('KREAM 상품번호', fields.productId);
    if ('quantity' in fields) input('수량', fields.quantity);
    fireEvent.click(screen.getByRole('button', { name: '재고 저장' }));
    expect(await screen.findByText(message)).toBeTruthy();
    expect(native.calls.some((c) => c.name === 'outbox_prepare')).toBe(false);
  });

  it('shows the product photo in the row and the detail of an item with a product number', async () => {
    native.override('product_photo', (_name, payload) => photoOf(payload.productId as string));
    render(<InventoryScreen />);
    await openNewItem();
    input('상품명', '사진 운동화');
    input('사이즈', '270');
    input('KREAM 상품번호', '123');
    fireEvent.click(screen.getByRole('button', { name: '재고 저장' }));
    const list = await screen.findByRole('list', { name: '재고 목록' });
    await within(list).findByRole('img', { name: '사진 운동화 상품 사진' });
    fireEvent.click(within(list).getByText('사진 운동화'));
    const detail = screen.getByRole('dialog', { name: '재고 상세' });
    await within(detail).findByRole('img', { name: '사진 운동화 상품 사진' });
    expect(native.calls.filter((c) => c.name === 'product_photo').map((c) => [c.payload.productId, c.payload.size])).toEqual([
      ['123', 'small'],
      ['123', 'large'],
    ]);
  });

  it('archives an item under 정리함 and restores it', async () => {
    render(<InventoryScreen />);
    await saveNewItem('정리 대상', 'AR-0001');
    await waitFor(() => expect(rowTexts().some((t) => t.includes('정리 대상'))).toBe(true));
    fireEvent.click(screen.getByText('정리 대상'));
    fireEvent.click(screen.getByRole('button', { name: '정리함으로 옮기기' }));
    expect(screen.getByText('정리 대상 · 270 · 1개')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '정리함으로 이동' }));
    expect(await screen.findByText('정리 대상을 정리함으로 옮겼습니다. 자료는 삭제하지 않았습니다.')).toBeTruthy();
    await waitFor(() => expect(rowTexts().some((t) => t.includes('정리 대상'))).toBe(false));

    fireEvent.click(screen.getByRole('button', { name: /^정리함 / }));
    await waitFor(() => expect(rowTexts().some((t) => t.includes('정리 대상') && t.includes(' · 정리됨'))).toBe(true));
    fireEvent.click(screen.getByText('정리 대상'));
    fireEvent.click(screen.getByRole('button', { name: '정리함에서 되돌리기' }));
    expect(await screen.findByText('정리 대상을 정리함에서 보유 재고로 되돌렸습니다.')).toBeTruthy();
    await waitFor(() => expect(rowTexts()).toEqual([]));
  });

  it('finds upper-case model codes with a lower-case search and recounts the chips', async () => {
    render(<InventoryScreen />);
    await screen.findByText('현재 재고 48개 (직접 등록만)');
    fireEvent.change(screen.getByRole('searchbox', { name: '재고 검색' }), { target: { value: 'vs-1003' } });
    await waitFor(() => expect(screen.getByRole('button', { name: '직접 등록 6' })).toBeTruthy());
    expect(rowTexts()).toHaveLength(3);
    expect(rowTexts().every((t) => t.includes('VS-1003'))).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '검색 지우기' }));
    await waitFor(() => expect(screen.getByRole('button', { name: '직접 등록 48' })).toBeTruthy());
  });

  it('draws only the rows in view of 10,000 items', async () => {
    const items = Array.from({ length: 10_000 }, (_, i) => demoItem('lab-main', i));
    native.override('inventory_list', (_name, payload) => {
      const status = payload.status as string;
      const all = status === 'in_stock' ? items : [];
      const offset = payload.offset as number;
      return { items: all.slice(offset, offset + (payload.limit as number)), total: all.length, revision: 3 };
    });
    render(<InventoryScreen />);
    await waitFor(() => expect(screen.getByRole('button', { name: /^직접 등록 / }).textContent).toBe(`직접 등록 ${(19_999).toLocaleString('ko-KR')}`));
    const drawn = rowTexts().length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(30);
    const pages = native.calls.filter((c) => c.name === 'inventory_list' && c.payload.status === 'in_stock');
    expect(pages.map((c) => c.payload.offset)).toEqual([0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000]);
    const list = screen.getByRole('list', { name: '재고 목록' });
    act(() => {
      list.scrollTop = 64 * 5000;
      fireEvent.scroll(list);
    });
    expect(rowTexts().length).toBeLessThan(30);
    expect(rowTexts().length).toBeGreaterThan(0);
  });

  it('shows a lost save as pending and confirms it after a restart', async () => {
    native.dropReplyOnce('outbox_execute');
    render(<InventoryScreen onOpenRecovery={() => {}} />);
    await saveNewItem('끊긴 저장', 'LO-0001');
    expect(await screen.findByText('저장 결과를 확인할 요청 1건이 있습니다.')).toBeTruthy();
    expect(screen.getByRole('button', { name: '요청 확인' })).toBeTruthy();

    cleanup();
    resetInventoryControllers();
    localStorage.clear();
    render(<InventoryScreen />);
    expect(await screen.findByText('이전 저장 요청 1건의 완료를 확인했습니다.')).toBeTruthy();
    expect(screen.queryByText(/저장 결과를 확인할 요청/)).toBeNull();
    await waitFor(() => expect(rowTexts().filter((t) => t.includes('끊긴 저장'))).toHaveLength(1));
    expect(native.outbox).toHaveLength(0);
  });

  it('re-imports its own export as all present with apply disabled', async () => {
    render(<InventoryScreen />);
    await screen.findByText('현재 재고 48개 (직접 등록만)');
    fireEvent.click(screen.getByRole('button', { name: '재고 더 보기' }));
    fireEvent.click(screen.getByRole('menuitem', { name: '자료 관리' }));
    fireEvent.click(screen.getByRole('button', { name: '내보내기 준비' }));
    const box = (await screen.findByRole('textbox', { name: '내보낸 자료' })) as HTMLTextAreaElement;
    const text = box.value;
    fireEvent.click(screen.getByRole('tab', { name: '가져오기' }));
    const file = new File([text], 'NIVRA-lab-main.json', { type: 'application/json' });
    fireEvent.change(screen.getByLabelText('JSON 파일 선택'), { target: { files: [file] } });
    expect(await screen.findByText('확인할 파일: NIVRA-lab-main.json')).toBeTruthy();
    expect(await screen.findByText('새 자료 0건 · 동일 자료 24건', {}, { timeout: 3000 })).toBeTruthy();
    expect(screen.getByText('새로 적용할 자료가 없습니다.')).toBeTruthy();
    expect((screen.getByRole('button', { name: '확인한 자료 가져오기' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('importing new rows inside the shell', () => {
  let native: FakeNativeInventory;
  beforeEach(() => {
    native = installFakeNativeInventory();
  });
  afterEach(() => native.remove());

  async function chooseFile(text: string) {
    fireEvent.change(screen.getByLabelText('JSON 파일 선택'), { target: { files: [new File([text], 'backup.json')] } });
  }

  it('applies a file with a new row, and offers to confirm an apply whose result was not seen', async () => {
    const item: InventoryItem = { ...demoItem('lab-main', 0), id: 'imported-0001', name: '가져온 운동화' };
    const text = JSON.stringify({ schemaVersion: 2, workspace: 'lab-main', exportedAt: '2026-03-01T00:00:00Z', items: [item], checksum: await itemsChecksum([item]) });
    render(<InventoryScreen />);
    await screen.findByText('현재 재고 48개 (직접 등록만)');
    fireEvent.click(screen.getByRole('button', { name: '재고 더 보기' }));
    fireEvent.click(screen.getByRole('menuitem', { name: '자료 관리' }));
    fireEvent.click(screen.getByRole('tab', { name: '가져오기' }));
    await chooseFile(text);
    await screen.findByText('새 자료 1건 · 동일 자료 0건', {}, { timeout: 3000 });

    // The apply runs, but the first look at its status fails: its result stays unseen.
    native.override('task_status', () => {
      native.override('task_status', undefined);
      throw { code: 'WORK_BUSY', message: '다른 작업이 진행 중입니다. 잠시 후 다시 시도해 주세요.' };
    });
    fireEvent.click(screen.getByRole('button', { name: '확인한 자료 가져오기' }));
    expect(await screen.findByText(/작업 결과를 확인하지 못했습니다/)).toBeTruthy();
    await waitFor(async () => {
      const summary = (await native.store.run('inventory_summary', { workspace: 'lab-main' })) as { activeRows: number };
      expect(summary.activeRows).toBe(25);
    });
    expect(native.outbox.map((e) => e.kind)).toEqual(['import']);

    await chooseFile(text);
    await screen.findByText('새 자료 0건 · 동일 자료 1건', {}, { timeout: 3000 });
    fireEvent.click(screen.getByRole('button', { name: '저장 결과 확인' }));
    expect(await screen.findByText('1건을 가져왔습니다. 동일 자료 0건은 보존했습니다.', {}, { timeout: 3000 })).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(native.outbox).toHaveLength(0);
    await waitFor(() => expect(rowTexts().filter((t) => t.includes('가져온 운동화'))).toHaveLength(1));
  });
});

describe('inventory screen start-up', () => {
  it('waits for bootstrap and offers to repeat it', async () => {
    const shell = installFakeShell();
    try {
      render(<InventoryScreen />);
      const newItem = screen.getByRole('button', { name: '새 재고' }) as HTMLButtonElement;
      expect(newItem.disabled).toBe(true);
      await waitFor(() => expect(shell.callsOf('bootstrap')).toHaveLength(1));
      act(() => shell.callsOf('bootstrap')[0].reject({ code: 'STORAGE_ERROR', message: '저장소 처리에 실패했습니다. 다시 시도해 주세요.' }));
      expect(await screen.findByText('저장소 처리에 실패했습니다. 다시 시도해 주세요.')).toBeTruthy();
      expect(shell.callsOf('inventory_list')).toHaveLength(0);
      fireEvent.click(screen.getByRole('button', { name: '다시 확인' }));
      await waitFor(() => expect(shell.callsOf('bootstrap')).toHaveLength(2));
    } finally {
      shell.remove();
    }
  });
});
