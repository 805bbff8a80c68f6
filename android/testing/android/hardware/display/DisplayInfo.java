package android.hardware.display;

public final class DisplayInfo {
  public int rotation;
}
