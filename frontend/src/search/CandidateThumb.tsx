// The small picture of a search candidate. The image address is tried as given, then
// (when it has a query part) without the query; when both fail, or there is no address,
// the product photo stands in when the workspace is known (cache-only unless the host
// asks to recover it, and never with its own retry button, since the thumbnail sits
// inside a card that is itself a button), else a placeholder. Images load lazily and
// send no referrer.
import { useState } from 'react';
import type { PhotoAdapter } from '../photo/photoAdapter';
import { ProductPhoto } from '../photo/ProductPhoto';

export interface CandidateThumbProps {
  image: string | null;
  /** Edge length in px (56 in the result list). */
  size?: number;
  /** The candidate's product number and name, for the product photo fallback. */
  productId?: string;
  name?: string;
  /** The workspace the photo is fetched for; without it a placeholder stands in. */
  workspace?: string;
  /** Fetch the photo when the native side has none stored yet. */
  recover?: boolean;
  /** The photo adapter (the page's own when not given). */
  photos?: PhotoAdapter;
}

/** From this edge length (px) up the fallback photo uses its large form. */
export const LARGE_PHOTO_EDGE = 72;
const PHOTO_SCOPE = 'search';

/** The addresses to try in order. */
export function thumbSources(image: string | null): string[] {
  if (!image) return [];
  const query = image.indexOf('?');
  return query < 0 ? [image] : [image, image.slice(0, query)];
}

function Thumb({ image, size, productId, name = '', workspace, recover = false, photos }: CandidateThumbProps & { size: number }) {
  const [failed, setFailed] = useState(0);
  const src = thumbSources(image)[failed];
  if (src === undefined) {
    if (workspace !== undefined && productId !== undefined) {
      return (
        <ProductPhoto
          workspace={workspace}
          scopeKey={PHOTO_SCOPE}
          productId={productId}
          name={name}
          adapter={photos}
          size={size >= LARGE_PHOTO_EDGE ? 'large' : 'small'}
          interactive={false}
          cacheOnly={!recover}
          edge={size}
        />
      );
    }
    return <span className="candidate-thumb placeholder" title="사진 없음" style={{ width: size, height: size }} />;
  }
  return (
    <img
      className="candidate-thumb"
      src={src}
      alt=""
      width={size}
      height={size}
      loading="lazy"
      referrerPolicy="no-referrer"
      onError={() => setFailed((n) => n + 1)}
    />
  );
}

export function CandidateThumb({ image, size = 56, ...photo }: CandidateThumbProps) {
  // A new address starts again from its first source.
  return <Thumb key={image ?? ''} image={image} size={size} {...photo} />;
}
