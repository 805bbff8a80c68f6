package android.hardware.display;

import java.util.function.IntSupplier;

public final class DisplayManagerGlobal {
  /** The display's rotation as the test wants it; may throw. */
  public static IntSupplier rotation = () -> 0;

  private static final DisplayManagerGlobal INSTANCE = new DisplayManagerGlobal();

  public static DisplayManagerGlobal getInstance() {
    return INSTANCE;
  }

  public DisplayInfo getDisplayInfo(int displayId) {
    DisplayInfo info = new DisplayInfo();
    info.rotation = rotation.getAsInt();
    return info;
  }
}
