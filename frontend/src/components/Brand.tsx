// The program's mark: the logo and, unless compact, the name.
export function Brand({ compact = false }: { compact?: boolean }) {
  return (
    <span className="brand">
      <img src="/brand/nivra-512.png" width={32} height={32} alt="" />
      {compact ? null : <span className="brand-name">NIVRA</span>}
    </span>
  );
}
