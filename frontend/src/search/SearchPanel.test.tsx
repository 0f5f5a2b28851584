import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { CandidateThumb } from './CandidateThumb';
import { createSearchAdapter } from './searchAdapter';
import { SearchPanel } from './SearchPanel';

const HOSTS = { webHost: 'kream.localhost:34567', imageHost: 'img.localhost:34567' };

function candidate(productId: string, name: string, modelNo: string, brand = '', image: string | null = null) {
  return { productId, name, nameKo: name, nameEn: '', brand, modelNo, image, url: `https://kream.localhost:34567/products/${productId}` };
}

let shell: FakeShell;
const searches = () => shell.callsOf('kream_product_search');

function renderPanel() {
  const onSelect = vi.fn();
  const onDirect = vi.fn();
  render(<SearchPanel adapter={createSearchAdapter('lab-main', { hosts: HOSTS })} onSelect={onSelect} onDirect={onDirect} />);
  return { onSelect, onDirect };
}

function search(keyword: string) {
  fireEvent.change(screen.getByRole('searchbox', { name: '상품 검색' }), { target: { value: keyword } });
  fireEvent.click(screen.getByRole('button', { name: /^(검색|찾는 중…)$/ }));
}

beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => {
  cleanup();
  shell.remove();
});

describe('search panel', () => {
  it('asks for a keyword without calling when it is blank', () => {
    renderPanel();
    search('   ');
    expect(screen.getByText('상품명이나 모델 번호를 입력해 주세요.')).toBeTruthy();
    expect(searches()).toHaveLength(0);
  });

  it('shows only the latest search, whichever answers first', async () => {
    const { onSelect } = renderPanel();
    search('dunk');
    search(' samba ');
    expect(screen.getByRole('button', { name: '찾는 중…' })).toBeTruthy();
    const [first, second] = searches();
    expect((second.args as { payload: { keyword: string } }).payload.keyword).toBe('samba');
    const samba = candidate('222', '아디다스 삼바 OG', 'B75806', 'Adidas');
    await act(async () => second.resolve({ keyword: 'samba', candidates: [samba, candidate('333', '', 'IE3437')], cached: false }));
    await act(async () => first.reject({ code: 'SEARCH_NETWORK' }));

    expect(screen.getByText('상품 2개를 찾았습니다. 재고에 넣을 상품을 눌러 주세요.')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: '검색' })).toBeTruthy();
    const cards = within(screen.getByRole('list', { name: '찾은 상품' })).getAllByRole('button');
    expect(cards.map((card) => card.getAttribute('aria-label'))).toEqual(['아디다스 삼바 OG, 모델 번호 B75806, Adidas', 'IE3437, 모델 번호 IE3437']);
    expect(cards[0].textContent).toContain('B75806 · Adidas');
    fireEvent.click(cards[0]);
    expect(onSelect).toHaveBeenCalledWith(samba);
  });

  it('shows a failure with its text and a way to direct entry, clearing the list', async () => {
    const { onDirect } = renderPanel();
    search('dunk');
    await act(async () => searches()[0].resolve({ keyword: 'dunk', candidates: [candidate('1', '덩크', 'DD1391-100')], cached: true }));
    expect(screen.getByRole('list', { name: '찾은 상품' })).toBeTruthy();
    search('dunk low');
    await act(async () => searches()[1].reject({ code: 'SEARCH_PAGE', message: 'native text' }));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('로그인한 KREAM 창이 KREAM 화면이 아니어서 상품을 읽지 못했습니다.');
    expect(screen.queryByRole('list', { name: '찾은 상품' })).toBeNull();
    fireEvent.click(within(alert).getByRole('button', { name: '직접 입력으로 계속' }));
    expect(onDirect).toHaveBeenCalledTimes(1);
  });

  it('says when nothing was found', async () => {
    renderPanel();
    search(' HQ6998-100 ');
    await act(async () => searches()[0].resolve({ keyword: 'HQ6998-100', candidates: [], cached: false }));
    expect(screen.getByText("'HQ6998-100'로 찾은 상품이 없습니다. 모델 번호로 다시 찾거나 직접 입력해 주세요.")).toBeTruthy();
  });

  it('tries the image, then without its query, then the stored product photo', async () => {
    renderPanel();
    search('dunk');
    const image = 'https://img.localhost:34567/p/1.png?type=l';
    await act(async () => searches()[0].resolve({ keyword: 'dunk', candidates: [candidate('1', '덩크', 'DD1391-100', '', image)], cached: false }));
    const card = screen.getByRole('button', { name: /^덩크/ });
    const img = () => card.querySelector('img');
    expect(img()?.getAttribute('src')).toBe(image);
    expect(img()?.getAttribute('referrerpolicy')).toBe('no-referrer');
    fireEvent.error(img()!);
    expect(img()?.getAttribute('src')).toBe('https://img.localhost:34567/p/1.png');
    fireEvent.error(img()!);
    await waitFor(() => expect(img()).toBeNull());
    const photos = shell.callsOf('product_photo');
    expect(photos.map((call) => call.args)).toEqual([
      { payload: { workspace: 'lab-main', productId: '1', refresh: false, size: 'small', cacheOnly: true } },
    ]);
    await act(async () => photos[0].reject({ code: 'IMAGE_NOT_FOUND' }));
    expect(within(card).getByTitle('사진 없음 · 상세에서 다시 시도해 주세요')).toBeTruthy();
    expect(within(card).queryByRole('button')).toBeNull();
  });

  it('shows a placeholder when no workspace is known for the photo', () => {
    render(<CandidateThumb image={null} />);
    expect(screen.getByTitle('사진 없음')).toBeTruthy();
  });
});
