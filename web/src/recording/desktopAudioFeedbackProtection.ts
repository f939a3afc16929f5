// Message sounds stay quiet while a note is being captured, finalised or played back,
// so they never end up inside a recording or over a note someone is listening to.

export function mediaElementIsPlaying(element: unknown): boolean {
  const media = element as HTMLMediaElement | null;
  return Boolean(media && typeof media.paused === 'boolean' && !media.paused && !media.ended);
}

export function desktopAudioFeedbackIsProtected({
  audioFinalizingCount,
  captureLifecycleActive,
  selectedAudio,
}: {
  audioFinalizingCount: number;
  captureLifecycleActive: boolean;
  selectedAudio: unknown;
}): boolean {
  return Boolean(captureLifecycleActive) || Number(audioFinalizingCount) > 0 || mediaElementIsPlaying(selectedAudio);
}
