// The program's mark: the logo and, unless compact, the name.
export function Brand({ compact = false }: { compact?: boolean }) {
  return (
    <span className="brand">
      <img
        src="/brand/nivra-512.png"
        width={32}
        height={32}
        alt=""
        onError={(event) => {
          // Without the logo asset the mark keeps its place but shows nothing broken.
          event.currentTarget.style.visibility = 'hidden';
        }}
      />
      {compact ? null : <span className="brand-name">NIVRA</span>}
    </span>
  );
}
