// The photo of one marketplace product, as lists, cards and details show it. It asks the
// photo scheduler of its adapter once it comes near the visible area, shows what the
// request is waiting for, and on failure a short state text (a "!" mark when small)
// with, when interactive, a retry button whose press fetches the photo afresh.
import { useEffect, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { ownErrorCode } from '../bridge/errorValue';
import { isProductNumber } from '../inventory/model';
import { pagePhotoAdapter, PHOTO_UNAVAILABLE, type Photo, type PhotoAdapter, type PhotoSize } from './photoAdapter';
import { photoSchedulerFor, type PhotoNotice } from './photoScheduler';
import './photo.css';

export type PhotoState =
  | 'missing'
  | 'invalid'
  | 'unavailable'
  | 'loading'
  | 'waitingBusy'
  | 'waitingCheck'
  | 'failed'
  | 'notFound'
  | 'network'
  | 'rateLimited'
  | 'format'
  | 'needsCheck'
  | 'sourceChanged'
  | 'ready';

export const PHOTO_STATE_TEXTS: Readonly<Record<Exclude<PhotoState, 'ready'>, string>> = {
  missing: '상품번호 없음',
  invalid: '상품번호 확인 필요',
  unavailable: 'Windows 앱에서 조회',
  loading: '사진 불러오는 중',
  waitingBusy: 'KREAM 자료를 읽는 중이라 잠시 뒤 사진을 다시 불러옵니다',
  waitingCheck: '사진 정보를 확인하는 중이라 잠시 뒤 다시 불러옵니다',
  failed: '사진 조회 실패',
  notFound: '사진 없음',
  network: '사진 연결 실패',
  rateLimited: '사진 요청 대기',
  format: '사진 형식 확인 필요',
  needsCheck: '사진 정보 확인 필요',
  sourceChanged: '사진 정보가 변경됨',
};

const FAILURE_STATES: ReadonlySet<PhotoState> = new Set(['failed', 'notFound', 'network', 'rateLimited', 'format', 'needsCheck', 'sourceChanged']);

const STATE_OF_CODE: Readonly<Record<string, Exclude<PhotoState, 'ready'>>> = {
  IMAGE_NOT_FOUND: 'notFound',
  IMAGE_NETWORK: 'network',
  IMAGE_HTTP_FAILED: 'network',
  IMAGE_RATE_LIMITED: 'rateLimited',
  IMAGE_NEEDS_CHECK: 'needsCheck',
  IMAGE_SOURCE_CHANGED: 'sourceChanged',
  IMAGE_FORMAT_REJECTED: 'format',
  IMAGE_DECODE_FAILED: 'format',
  PHOTO_INVALID: 'format',
  [PHOTO_UNAVAILABLE]: 'unavailable',
};

/** The state a failed request shows. */
export function photoFailureState(error: unknown): Exclude<PhotoState, 'ready'> {
  const code = ownErrorCode(error);
  return (code !== undefined && Object.hasOwn(STATE_OF_CODE, code) ? STATE_OF_CODE[code] : undefined) ?? 'failed';
}

const NOTICE_STATE: Record<'busy' | 'check', 'waitingBusy' | 'waitingCheck'> = { busy: 'waitingBusy', check: 'waitingCheck' };

/** How far (px, vertically) outside the visible area a lazy photo starts loading. */
export const LAZY_MARGIN_PX = 240;

export interface ProductPhotoProps {
  workspace: string;
  /** The caller's grouping key (photos are shared and cached per scope). */
  scopeKey: string;
  productId: string | null | undefined;
  /** The product's name, for the image's text and the retry button. */
  name: string;
  /** The photo adapter whose scheduler is asked; the page's own when not given. */
  adapter?: PhotoAdapter;
  size?: PhotoSize;
  /** Start only near the visible area (default); false starts at once. */
  lazy?: boolean;
  /** Offer "다시 시도" on failure (default); false points to the detail view instead. */
  interactive?: boolean;
  /** Ask only for a photo the native side already has. */
  cacheOnly?: boolean;
  /** Edge length in px instead of the size's own. */
  edge?: number;
}

// The nearest ancestor that scrolls vertically; null means the page itself.
function scrollParent(element: Element): Element | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    const overflow = getComputedStyle(parent).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return parent;
  }
  return null;
}

// True once the element came within the lazy margin of its visible area; at once where
// visibility cannot be observed.
function useNearView(element: RefObject<HTMLElement | null>, lazy: boolean): boolean {
  const canObserve = typeof IntersectionObserver !== 'undefined';
  const [near, setNear] = useState(!lazy || !canObserve);
  useEffect(() => {
    const target = element.current;
    if (near || !target || !canObserve) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          setNear(true);
          observer.disconnect();
        }
      },
      { root: scrollParent(target), rootMargin: `${LAZY_MARGIN_PX}px 0px` },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [near, canObserve, element]);
  return near;
}

type View = { state: Exclude<PhotoState, 'ready'> } | { state: 'ready'; photo: Photo };

export function ProductPhoto({
  workspace,
  scopeKey,
  productId,
  name,
  adapter,
  size = 'small',
  lazy = true,
  interactive = true,
  cacheOnly = false,
  edge,
}: ProductPhotoProps) {
  const photos = adapter ?? pagePhotoAdapter();
  const box = useRef<HTMLSpanElement>(null);
  const near = useNearView(box, lazy);
  const [view, setView] = useState<View>({ state: 'loading' });
  const [retries, setRetries] = useState(0);
  const refreshNext = useRef(false);

  const id = productId ?? '';
  let fixed: View | undefined;
  if (id === '') fixed = { state: 'missing' };
  else if (!isProductNumber(id)) fixed = { state: 'invalid' };
  else if (!photos.available) fixed = { state: 'unavailable' };

  useEffect(() => {
    if (fixed || !near) return;
    const controller = new AbortController();
    const refresh = refreshNext.current;
    refreshNext.current = false;
    setView({ state: 'loading' });
    const onNotice = (notice: PhotoNotice) => {
      if (!controller.signal.aborted) setView({ state: notice === null ? 'loading' : NOTICE_STATE[notice] });
    };
    photoSchedulerFor(photos)
      .request({ workspace, scopeKey, productId: id, refresh, signal: controller.signal, onNotice, size, cacheOnly })
      .then(
        (photo) => {
          if (!controller.signal.aborted) setView({ state: 'ready', photo });
        },
        (error: unknown) => {
          if (!controller.signal.aborted) setView({ state: photoFailureState(error) });
        },
      );
    return () => controller.abort();
  }, [near, photos, workspace, scopeKey, id, size, cacheOnly, retries, fixed?.state]);

  const shown = fixed ?? view;
  const style: CSSProperties | undefined = edge === undefined ? undefined : { width: edge, height: edge };
  const className = `product-photo ${size} state-${shown.state}`;

  if (shown.state === 'ready') {
    return (
      <span ref={box} className={className} style={style}>
        <img
          src={shown.photo.dataUrl}
          alt={`${name} 상품 사진`}
          width={shown.photo.width}
          height={shown.photo.height}
          decoding="async"
          onError={() => setView({ state: 'format' })}
        />
      </span>
    );
  }

  const failed = FAILURE_STATES.has(shown.state);
  const text = PHOTO_STATE_TEXTS[shown.state];
  const tooltip = failed && !interactive ? `${text} · 상세에서 다시 시도해 주세요` : text;
  return (
    <span ref={box} className={className} style={style}>
      <span className="product-photo-placeholder" role="img" aria-label={tooltip} title={tooltip}>
        {size === 'large' ? text : failed ? '!' : null}
      </span>
      {failed && interactive ? (
        <button
          type="button"
          className="product-photo-retry"
          aria-label={`${name} 사진 다시 시도`}
          onClick={() => {
            refreshNext.current = true;
            setRetries((n) => n + 1);
          }}
        >
          다시 시도
        </button>
      ) : null}
    </span>
  );
}
