import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Photo, PhotoAdapter } from './photoAdapter';
import { photoSchedulerFor } from './photoScheduler';
import { ProductPhoto, type ProductPhotoProps } from './ProductPhoto';
import { photoOf } from './testPhotos';

interface Call {
  productId: string;
  refresh: boolean;
  resolve(photo: Photo): void;
  reject(error: unknown): void;
}

// Each test gets its own adapter, hence its own scheduler and cache.
function fakeAdapter(available = true) {
  const calls: Call[] = [];
  const adapter: PhotoAdapter = {
    available,
    photo: (_workspace, productId, refresh = false) =>
      new Promise<Photo>((resolve, reject) => calls.push({ productId, refresh, resolve, reject })),
  };
  adapters.push(adapter);
  return { adapter, calls };
}
const adapters: PhotoAdapter[] = [];

function photo(props: Partial<ProductPhotoProps> & { adapter: PhotoAdapter }) {
  return <ProductPhoto workspace="ws" scopeKey="inventory" productId="123" name="나이키 덩크" {...props} />;
}

afterEach(() => {
  cleanup();
  for (const adapter of adapters.splice(0)) photoSchedulerFor(adapter).dispose();
});

describe('product photo', () => {
  it('shares one call among three photos of one product and shows the image', async () => {
    const { adapter, calls } = fakeAdapter();
    render(
      <>
        {photo({ adapter })}
        {photo({ adapter })}
        {photo({ adapter })}
      </>,
    );
    expect(screen.getAllByRole('img', { name: '사진 불러오는 중' })).toHaveLength(3);
    expect(calls).toHaveLength(1);
    await act(async () => calls[0].resolve(photoOf('123')));
    expect(screen.getAllByRole('img', { name: '나이키 덩크 상품 사진' })).toHaveLength(3);
  });

  it.each([
    ['no product number', null, true, '상품번호 없음'],
    ['a bad product number', '0123', true, '상품번호 확인 필요'],
    ['outside the shell', '123', false, 'Windows 앱에서 조회'],
  ])('shows its state without a call for %s', (_label, productId, available, text) => {
    const { adapter, calls } = fakeAdapter(available);
    render(photo({ adapter, size: 'large', productId }));
    expect(screen.getByRole('img', { name: text }).textContent).toBe(text);
    expect(calls).toEqual([]);
  });

  it.each([
    ['IMAGE_NOT_FOUND', '사진 없음'],
    ['IMAGE_NETWORK', '사진 연결 실패'],
    ['IMAGE_HTTP_FAILED', '사진 연결 실패'],
    ['IMAGE_RATE_LIMITED', '사진 요청 대기'],
    ['IMAGE_SOURCE_CHANGED', '사진 정보가 변경됨'],
    ['IMAGE_FORMAT_REJECTED', '사진 형식 확인 필요'],
    ['PHOTO_INVALID', '사진 형식 확인 필요'],
    ['PHOTO_BUSY', '사진 조회 실패'],
    ['IMAGE_TOO_LARGE', '사진 조회 실패'],
  ])('shows %s as "%s"', async (code, text) => {
    const { adapter, calls } = fakeAdapter();
    render(photo({ adapter, size: 'large' }));
    await act(async () => calls[0].reject({ code }));
    expect(screen.getByRole('img', { name: text }).textContent).toBe(text);
  });

  it('retries with a refresh from the retry button; a non-interactive failure points to the detail', async () => {
    const { adapter, calls } = fakeAdapter();
    render(
      <>
        {photo({ adapter })}
        {photo({ adapter, productId: '456', interactive: false })}
      </>,
    );
    await act(async () => {
      calls[0].reject({ code: 'IMAGE_NETWORK' });
      calls[1].reject({ code: 'IMAGE_NETWORK' });
    });
    expect(screen.getByRole('img', { name: '사진 연결 실패' }).textContent).toBe('!');
    const passive = screen.getByRole('img', { name: '사진 연결 실패 · 상세에서 다시 시도해 주세요' });
    expect(passive.getAttribute('title')).toBe('사진 연결 실패 · 상세에서 다시 시도해 주세요');
    expect(screen.getAllByRole('button')).toHaveLength(1);

    fireEvent.click(screen.getByRole('button', { name: '나이키 덩크 사진 다시 시도' }));
    expect(calls.map((c) => [c.productId, c.refresh])).toEqual([
      ['123', false],
      ['456', false],
      ['123', true],
    ]);
    await act(async () => calls[2].resolve(photoOf('123')));
    expect(screen.getByRole('img', { name: '나이키 덩크 상품 사진' })).toBeTruthy();
  });

  it('tells a wait for a busy marketplace and shows an undecodable image as a format failure', async () => {
    const { adapter, calls } = fakeAdapter();
    render(photo({ adapter, size: 'large' }));
    await act(async () => calls[0].reject({ code: 'IMAGE_BUSY' }));
    expect(screen.getByRole('img', { name: 'KREAM 자료를 읽는 중이라 잠시 뒤 사진을 다시 불러옵니다' })).toBeTruthy();
    await act(async () => window.dispatchEvent(new Event('nivra-collection-read-settled')));
    await act(async () => calls[1].resolve(photoOf('123')));
    fireEvent.error(screen.getByRole('img', { name: '나이키 덩크 상품 사진' }));
    expect(screen.getByRole('img', { name: '사진 형식 확인 필요' })).toBeTruthy();
  });

  it('ignores the answer for a product it no longer shows', async () => {
    const { adapter, calls } = fakeAdapter();
    const { rerender } = render(photo({ adapter }));
    rerender(photo({ adapter, productId: '456' }));
    await act(async () => calls[0].resolve(photoOf('123')));
    expect(screen.getByRole('img', { name: '사진 불러오는 중' })).toBeTruthy();
    await act(async () => calls[1].resolve(photoOf('456')));
    expect(screen.getByRole('img', { name: '나이키 덩크 상품 사진' })).toBeTruthy();
  });
});
