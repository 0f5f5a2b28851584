// The small picture of a search candidate. The image address is tried as given, then
// (when it has a query part) without the query; when both fail, or there is no address,
// a placeholder stands in. Images load lazily and send no referrer.
import { useState } from 'react';

export interface CandidateThumbProps {
  image: string | null;
  /** Edge length in px (56 in the result list). */
  size?: number;
}

/** The addresses to try in order. */
export function thumbSources(image: string | null): string[] {
  if (!image) return [];
  const query = image.indexOf('?');
  return query < 0 ? [image] : [image, image.slice(0, query)];
}

function Thumb({ image, size }: { image: string | null; size: number }) {
  const [failed, setFailed] = useState(0);
  const src = thumbSources(image)[failed];
  if (src === undefined) {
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

export function CandidateThumb({ image, size = 56 }: CandidateThumbProps) {
  // A new address starts again from its first source.
  return <Thumb key={image ?? ''} image={image} size={size} />;
}
