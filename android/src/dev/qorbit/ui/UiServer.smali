# The view-tree server that runs on the device under app_process:
#
#   CLASSPATH=/data/local/tmp/kestrine-ui.jar:/system/framework/uiautomator.jar
#   exec app_process / dev.qorbit.ui.UiServer
#
# It says "ready", then answers each "dump" line on standard input with the
# active window's view tree as one line of XML, then "<<end>>"; any other
# line gets "<<end>>" alone; "quit" or the end of the input ends it.
# Single-threaded: one request at a time.
#
# This file is the program's only source. The build assembles it with smali
# at API level 26 into the classes.dex of kestrine-ui.jar; the tests turn
# that very dex into JVM class files (enjarify) and run them over doubles of
# the Android classes in android/testing.
#
# Register notes: ".locals N" gives v0..v(N-1); the parameters follow as
# p0, p1, ... (p0 is `this` in instance methods). Every method keeps its
# registers below v16 so that the short instruction forms reach them all.
# Calls on the Android classes name their real signatures: a wrong one is
# a NoSuchMethodError on the device (and in the JVM tests, whose doubles
# carry the same signatures).

.class public final Ldev/qorbit/ui/UiServer;
.super Ljava/lang/Object;
.source "UiServer.smali"


.field private final automation:Landroid/app/UiAutomation;

# One rectangle for every node: a dump reads thousands of bounds.
.field private final bounds:Landroid/graphics/Rect;


# UiServer(UiAutomation automation)
.method constructor <init>(Landroid/app/UiAutomation;)V
    .locals 1
    # p0: this; p1: the automation every dump reads; v0: the shared rectangle

    invoke-direct {p0}, Ljava/lang/Object;-><init>()V

    iput-object p1, p0, Ldev/qorbit/ui/UiServer;->automation:Landroid/app/UiAutomation;

    new-instance v0, Landroid/graphics/Rect;
    invoke-direct {v0}, Landroid/graphics/Rect;-><init>()V
    iput-object v0, p0, Ldev/qorbit/ui/UiServer;->bounds:Landroid/graphics/Rect;

    return-void
.end method


# The entry point. A failure to reach UI automation throws out of here
# before "ready" is printed, which the host takes for a failed start.
.method public static main([Ljava/lang/String;)V
    .locals 5
    # p0: the arguments (unused)
    # v0: standard output as a UTF-8 print stream, flushed by hand
    # v1: UI automation, then the exit status
    # v2: the server
    # v3, v4: scratch

    # Standard output wrapped as UTF-8, without automatic flushing: each
    # reply goes out with one flush.
    new-instance v3, Ljava/io/FileOutputStream;
    sget-object v4, Ljava/io/FileDescriptor;->out:Ljava/io/FileDescriptor;
    invoke-direct {v3, v4}, Ljava/io/FileOutputStream;-><init>(Ljava/io/FileDescriptor;)V
    new-instance v0, Ljava/io/PrintStream;
    const/4 v4, 0x0
    const-string v2, "UTF-8"
    invoke-direct {v0, v3, v4, v2}, Ljava/io/PrintStream;-><init>(Ljava/io/OutputStream;ZLjava/lang/String;)V

    # Connect to UI automation; any failure propagates.
    invoke-static {}, Ldev/qorbit/ui/UiServer;->connect()Landroid/app/UiAutomation;
    move-result-object v1

    # Serve standard input until "quit" or its end, then exit with the
    # status serve returns.
    new-instance v2, Ldev/qorbit/ui/UiServer;
    invoke-direct {v2, v1}, Ldev/qorbit/ui/UiServer;-><init>(Landroid/app/UiAutomation;)V
    sget-object v3, Ljava/lang/System;->in:Ljava/io/InputStream;
    invoke-virtual {v2, v3, v0}, Ldev/qorbit/ui/UiServer;->serve(Ljava/io/InputStream;Ljava/io/PrintStream;)I
    move-result v1
    invoke-static {v1}, Ljava/lang/System;->exit(I)V

    return-void
.end method


# static UiAutomation connect(): connects to UI automation through the
# shell's own wrapper in uiautomator.jar, by reflection (no such class at
# build time). Throws whatever the wrapper throws, wrapped by reflection in
# an InvocationTargetException.
.method static connect()Landroid/app/UiAutomation;
    .locals 8
    # v0: the wrapper's class
    # v1: the wrapper
    # v2: the constructor or method at hand
    # v3: an empty Class[] (no parameter types)
    # v4: an empty Object[] (no arguments)
    # v5, v6: scratch (names, sizes, one-element arrays and their element)
    # v7: the index 0

    const-string v0, "com.android.uiautomator.core.UiAutomationShellWrapper"
    invoke-static {v0}, Ljava/lang/Class;->forName(Ljava/lang/String;)Ljava/lang/Class;
    move-result-object v0

    const/4 v5, 0x0
    new-array v3, v5, [Ljava/lang/Class;
    new-array v4, v5, [Ljava/lang/Object;

    # wrapper = new UiAutomationShellWrapper()
    invoke-virtual {v0, v3}, Ljava/lang/Class;->getDeclaredConstructor([Ljava/lang/Class;)Ljava/lang/reflect/Constructor;
    move-result-object v2
    invoke-virtual {v2, v4}, Ljava/lang/reflect/Constructor;->newInstance([Ljava/lang/Object;)Ljava/lang/Object;
    move-result-object v1

    # wrapper.connect()
    const-string v5, "connect"
    invoke-virtual {v0, v5, v3}, Ljava/lang/Class;->getMethod(Ljava/lang/String;[Ljava/lang/Class;)Ljava/lang/reflect/Method;
    move-result-object v2
    invoke-virtual {v2, v1, v4}, Ljava/lang/reflect/Method;->invoke(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;

    # wrapper.setCompressedLayoutHeirarchy(false), the full tree rather than
    # the "important" views only. Older systems have no such switch and
    # never compress: only the lookup is guarded, not the call.
    const/4 v7, 0x0
    const/4 v5, 0x1
    new-array v5, v5, [Ljava/lang/Class;
    sget-object v6, Ljava/lang/Boolean;->TYPE:Ljava/lang/Class;
    aput-object v6, v5, v7
    const-string v6, "setCompressedLayoutHeirarchy"
    :lookup_compressed
    invoke-virtual {v0, v6, v5}, Ljava/lang/Class;->getMethod(Ljava/lang/String;[Ljava/lang/Class;)Ljava/lang/reflect/Method;
    move-result-object v2
    :lookup_compressed_end
    .catch Ljava/lang/NoSuchMethodException; {:lookup_compressed .. :lookup_compressed_end} :take_automation

    const/4 v5, 0x1
    new-array v5, v5, [Ljava/lang/Object;
    sget-object v6, Ljava/lang/Boolean;->FALSE:Ljava/lang/Boolean;
    aput-object v6, v5, v7
    invoke-virtual {v2, v1, v5}, Ljava/lang/reflect/Method;->invoke(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;

    # return (UiAutomation) wrapper.getUiAutomation()
    :take_automation
    const-string v5, "getUiAutomation"
    invoke-virtual {v0, v5, v3}, Ljava/lang/Class;->getMethod(Ljava/lang/String;[Ljava/lang/Class;)Ljava/lang/reflect/Method;
    move-result-object v2
    invoke-virtual {v2, v1, v4}, Ljava/lang/reflect/Method;->invoke(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;
    move-result-object v2
    check-cast v2, Landroid/app/UiAutomation;
    return-object v2
.end method


# int serve(InputStream in, PrintStream out): says "ready", then answers
# requests until "quit" or the end of the input. Returns the exit status,
# 0. Read and write errors propagate.
.method serve(Ljava/io/InputStream;Ljava/io/PrintStream;)I
    .locals 3
    # p0: this; p1: the requests; p2: the replies
    # v0: the requests as UTF-8 lines
    # v1: the line read, trimmed
    # v2: scratch

    const-string v1, "ready\n"
    invoke-virtual {p2, v1}, Ljava/io/PrintStream;->print(Ljava/lang/String;)V
    invoke-virtual {p2}, Ljava/io/PrintStream;->flush()V

    new-instance v1, Ljava/io/InputStreamReader;
    sget-object v2, Ljava/nio/charset/StandardCharsets;->UTF_8:Ljava/nio/charset/Charset;
    invoke-direct {v1, p1, v2}, Ljava/io/InputStreamReader;-><init>(Ljava/io/InputStream;Ljava/nio/charset/Charset;)V
    new-instance v0, Ljava/io/BufferedReader;
    invoke-direct {v0, v1}, Ljava/io/BufferedReader;-><init>(Ljava/io/Reader;)V

    :next_request
    invoke-virtual {v0}, Ljava/io/BufferedReader;->readLine()Ljava/lang/String;
    move-result-object v1
    if-eqz v1, :finished
    invoke-virtual {v1}, Ljava/lang/String;->trim()Ljava/lang/String;
    move-result-object v1

    const-string v2, "quit"
    invoke-virtual {v1, v2}, Ljava/lang/String;->equals(Ljava/lang/Object;)Z
    move-result v2
    if-nez v2, :finished

    # "dump": the tree (or an error reply) on one line. Anything else
    # gets no reply text, only the end marker.
    const-string v2, "dump"
    invoke-virtual {v1, v2}, Ljava/lang/String;->equals(Ljava/lang/Object;)Z
    move-result v2
    if-eqz v2, :end_reply
    invoke-virtual {p0}, Ldev/qorbit/ui/UiServer;->dump()Ljava/lang/String;
    move-result-object v1
    invoke-virtual {p2, v1}, Ljava/io/PrintStream;->print(Ljava/lang/String;)V
    const-string v1, "\n"
    invoke-virtual {p2, v1}, Ljava/io/PrintStream;->print(Ljava/lang/String;)V

    :end_reply
    const-string v1, "<<end>>\n"
    invoke-virtual {p2, v1}, Ljava/io/PrintStream;->print(Ljava/lang/String;)V
    invoke-virtual {p2}, Ljava/io/PrintStream;->flush()V
    goto :next_request

    :finished
    const/4 v1, 0x0
    return v1
.end method


# String dump(): the reply to "dump", the hierarchy or an error reply.
# Never throws.
.method dump()Ljava/lang/String;
    .locals 3
    # p0: this
    # v0: the reply, pre-sized for a large tree
    # v1: the active window's root node; in the error path the failure
    # v2: scratch

    new-instance v0, Ljava/lang/StringBuilder;
    const/high16 v1, 0x10000
    invoke-direct {v0, v1}, Ljava/lang/StringBuilder;-><init>(I)V

    # The whole tree in one guarded step: the window may change under the
    # walk, and then the host asks again later.
    :walk
    iget-object v1, p0, Ldev/qorbit/ui/UiServer;->automation:Landroid/app/UiAutomation;
    invoke-virtual {v1}, Landroid/app/UiAutomation;->getRootInActiveWindow()Landroid/view/accessibility/AccessibilityNodeInfo;
    move-result-object v1

    const-string v2, "<?xml version=\'1.0\' encoding=\'UTF-8\' standalone=\'yes\' ?><hierarchy rotation=\""
    invoke-virtual {v0, v2}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-static {}, Ldev/qorbit/ui/UiServer;->rotation()I
    move-result v2
    invoke-virtual {v0, v2}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const-string v2, "\">"
    invoke-virtual {v0, v2}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    # No active window: a hierarchy without nodes. The root is written
    # whether the user sees it or not, as index 0 at depth 0.
    if-eqz v1, :close_hierarchy
    const/4 v2, 0x0
    invoke-direct {p0, v0, v1, v2, v2}, Ldev/qorbit/ui/UiServer;->writeNode(Ljava/lang/StringBuilder;Landroid/view/accessibility/AccessibilityNodeInfo;II)V

    :close_hierarchy
    const-string v2, "</hierarchy>"
    invoke-virtual {v0, v2}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    :walk_end
    .catch Ljava/lang/Throwable; {:walk .. :walk_end} :walk_failed
    goto :reply

    # A failure leaves nothing of the half-written tree: "<error>", the
    # failure's string form escaped, "</error>".
    :walk_failed
    move-exception v1
    const/4 v2, 0x0
    invoke-virtual {v0, v2}, Ljava/lang/StringBuilder;->setLength(I)V
    const-string v2, "<error>"
    invoke-virtual {v0, v2}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-static {v1}, Ljava/lang/String;->valueOf(Ljava/lang/Object;)Ljava/lang/String;
    move-result-object v1
    invoke-static {v1}, Ldev/qorbit/ui/UiServer;->escape(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v1
    invoke-virtual {v0, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    const-string v2, "</error>"
    invoke-virtual {v0, v2}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    :reply
    invoke-virtual {v0}, Ljava/lang/StringBuilder;->toString()Ljava/lang/String;
    move-result-object v1
    return-object v1
.end method


# static int rotation(): the display's rotation in quarter turns, read by
# reflection from the display manager (a hidden class); 0 when it cannot be
# read.
.method static rotation()I
    .locals 6
    # v0: DisplayManagerGlobal's class, then display 0's DisplayInfo, then
    #     the rotation
    # v1: the DisplayManagerGlobal instance, then the field "rotation"
    # v2: the method at hand, then the field's name
    # v3: parameter types, then the boxed display id
    # v4: arguments
    # v5: scratch (names, sizes, indexes, null)

    :read
    const-string v0, "android.hardware.display.DisplayManagerGlobal"
    invoke-static {v0}, Ljava/lang/Class;->forName(Ljava/lang/String;)Ljava/lang/Class;
    move-result-object v0

    # instance = DisplayManagerGlobal.getInstance()
    const/4 v5, 0x0
    new-array v3, v5, [Ljava/lang/Class;
    new-array v4, v5, [Ljava/lang/Object;
    const-string v5, "getInstance"
    invoke-virtual {v0, v5, v3}, Ljava/lang/Class;->getMethod(Ljava/lang/String;[Ljava/lang/Class;)Ljava/lang/reflect/Method;
    move-result-object v2
    const/4 v5, 0x0
    invoke-virtual {v2, v5, v4}, Ljava/lang/reflect/Method;->invoke(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;
    move-result-object v1

    # info = instance.getDisplayInfo(0)
    const/4 v5, 0x1
    new-array v3, v5, [Ljava/lang/Class;
    sget-object v2, Ljava/lang/Integer;->TYPE:Ljava/lang/Class;
    const/4 v5, 0x0
    aput-object v2, v3, v5
    const-string v5, "getDisplayInfo"
    invoke-virtual {v0, v5, v3}, Ljava/lang/Class;->getMethod(Ljava/lang/String;[Ljava/lang/Class;)Ljava/lang/reflect/Method;
    move-result-object v2
    const/4 v5, 0x1
    new-array v4, v5, [Ljava/lang/Object;
    const/4 v5, 0x0
    invoke-static {v5}, Ljava/lang/Integer;->valueOf(I)Ljava/lang/Integer;
    move-result-object v3
    aput-object v3, v4, v5
    invoke-virtual {v2, v1, v4}, Ljava/lang/reflect/Method;->invoke(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;
    move-result-object v0

    # return info.getClass().getField("rotation").getInt(info)
    invoke-virtual {v0}, Ljava/lang/Object;->getClass()Ljava/lang/Class;
    move-result-object v1
    const-string v2, "rotation"
    invoke-virtual {v1, v2}, Ljava/lang/Class;->getField(Ljava/lang/String;)Ljava/lang/reflect/Field;
    move-result-object v1
    invoke-virtual {v1, v0}, Ljava/lang/reflect/Field;->getInt(Ljava/lang/Object;)I
    move-result v0
    :read_end
    .catch Ljava/lang/Throwable; {:read .. :read_end} :unknown
    return v0

    :unknown
    const/4 v0, 0x0
    return v0
.end method


# private void writeNode(StringBuilder sb, AccessibilityNodeInfo node,
# int index, int depth): one node's tag and, when it has children, its
# visible children's tags and its closing tag.
.method private writeNode(Ljava/lang/StringBuilder;Landroid/view/accessibility/AccessibilityNodeInfo;II)V
    .locals 6
    # p0: this; p1: the reply; p2: the node; p3: its index among all its
    #     parent's children; p4: its depth (the root's is 0)
    # v0: the shared rectangle, holding this node's bounds
    # v1: scratch (texts to append, the child's visibility)
    # v2: the number of children
    # v3: the child's position, counting missing and hidden children
    # v4: the child
    # v5: the child's depth; in the release path the failure

    # Deeper nodes (and all below them) are left out: real trees never go
    # deeper than 60 levels, and a runaway one must not blow the reply up.
    const/16 v0, 0x3c
    if-le p4, v0, :write_tag
    return-void

    # <node index=".." text=".." resource-id=".." class=".." package=".."
    # content-desc=".." clickable="true|false" bounds="[l,t][r,b]"
    :write_tag
    iget-object v0, p0, Ldev/qorbit/ui/UiServer;->bounds:Landroid/graphics/Rect;
    invoke-virtual {p2, v0}, Landroid/view/accessibility/AccessibilityNodeInfo;->getBoundsInScreen(Landroid/graphics/Rect;)V

    const-string v1, "<node index=\""
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {p1, p3}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;

    const-string v1, "\" text=\""
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {p2}, Landroid/view/accessibility/AccessibilityNodeInfo;->getText()Ljava/lang/CharSequence;
    move-result-object v1
    invoke-static {v1}, Ldev/qorbit/ui/UiServer;->escape(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v1
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    const-string v1, "\" resource-id=\""
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {p2}, Landroid/view/accessibility/AccessibilityNodeInfo;->getViewIdResourceName()Ljava/lang/String;
    move-result-object v1
    invoke-static {v1}, Ldev/qorbit/ui/UiServer;->escape(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v1
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    const-string v1, "\" class=\""
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {p2}, Landroid/view/accessibility/AccessibilityNodeInfo;->getClassName()Ljava/lang/CharSequence;
    move-result-object v1
    invoke-static {v1}, Ldev/qorbit/ui/UiServer;->escape(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v1
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    const-string v1, "\" package=\""
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {p2}, Landroid/view/accessibility/AccessibilityNodeInfo;->getPackageName()Ljava/lang/CharSequence;
    move-result-object v1
    invoke-static {v1}, Ldev/qorbit/ui/UiServer;->escape(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v1
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    const-string v1, "\" content-desc=\""
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {p2}, Landroid/view/accessibility/AccessibilityNodeInfo;->getContentDescription()Ljava/lang/CharSequence;
    move-result-object v1
    invoke-static {v1}, Ldev/qorbit/ui/UiServer;->escape(Ljava/lang/CharSequence;)Ljava/lang/String;
    move-result-object v1
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    const-string v1, "\" clickable=\""
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {p2}, Landroid/view/accessibility/AccessibilityNodeInfo;->isClickable()Z
    move-result v1
    if-eqz v1, :not_clickable
    const-string v1, "true"
    goto :write_clickable
    :not_clickable
    const-string v1, "false"
    :write_clickable
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    const-string v1, "\" bounds=\"["
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    iget v1, v0, Landroid/graphics/Rect;->left:I
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const/16 v1, 0x2c
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(C)Ljava/lang/StringBuilder;
    iget v1, v0, Landroid/graphics/Rect;->top:I
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const-string v1, "]["
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    iget v1, v0, Landroid/graphics/Rect;->right:I
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const/16 v1, 0x2c
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(C)Ljava/lang/StringBuilder;
    iget v1, v0, Landroid/graphics/Rect;->bottom:I
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(I)Ljava/lang/StringBuilder;
    const-string v1, "]\""
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    # A node without children closes its tag at once.
    invoke-virtual {p2}, Landroid/view/accessibility/AccessibilityNodeInfo;->getChildCount()I
    move-result v2
    if-nez v2, :open_tag
    const-string v1, " />"
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    return-void

    :open_tag
    const/16 v1, 0x3e
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(C)Ljava/lang/StringBuilder;

    # The children, i from 0 up. A missing child is skipped; a hidden one
    # is left out with everything below it. Indexes count every child, so
    # either leaves a gap in its siblings' indexes.
    const/4 v3, 0x0
    :next_child
    if-ge v3, v2, :close_tag
    invoke-virtual {p2, v3}, Landroid/view/accessibility/AccessibilityNodeInfo;->getChild(I)Landroid/view/accessibility/AccessibilityNodeInfo;
    move-result-object v4
    if-eqz v4, :child_done

    :write_child
    invoke-virtual {v4}, Landroid/view/accessibility/AccessibilityNodeInfo;->isVisibleToUser()Z
    move-result v1
    if-eqz v1, :release_child
    add-int/lit8 v5, p4, 0x1
    invoke-direct {p0, p1, v4, v3, v5}, Ldev/qorbit/ui/UiServer;->writeNode(Ljava/lang/StringBuilder;Landroid/view/accessibility/AccessibilityNodeInfo;II)V
    :write_child_end
    .catchall {:write_child .. :write_child_end} :release_child_and_rethrow

    # Every child handed out is given back, written or not, thrown or not.
    :release_child
    invoke-virtual {v4}, Landroid/view/accessibility/AccessibilityNodeInfo;->recycle()V
    :child_done
    add-int/lit8 v3, v3, 0x1
    goto :next_child

    :release_child_and_rethrow
    move-exception v5
    invoke-virtual {v4}, Landroid/view/accessibility/AccessibilityNodeInfo;->recycle()V
    throw v5

    :close_tag
    const-string v1, "</node>"
    invoke-virtual {p1, v1}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    return-void
.end method


# static String escape(CharSequence text): an attribute value. Line feeds
# become "&#10;"; carriage returns and the other control characters but the
# tab are dropped; XML's specials are escaped; a missing text is empty.
.method static escape(Ljava/lang/CharSequence;)Ljava/lang/String;
    .locals 5
    # p0: the text, possibly null
    # v0: the escaped text being built
    # v1: the text's length
    # v2: the position
    # v3: the character there
    # v4: scratch (a bound, an entity)

    if-nez p0, :escape_text
    const-string v0, ""
    return-object v0

    :escape_text
    invoke-interface {p0}, Ljava/lang/CharSequence;->length()I
    move-result v1
    new-instance v0, Ljava/lang/StringBuilder;
    invoke-direct {v0, v1}, Ljava/lang/StringBuilder;-><init>(I)V
    const/4 v2, 0x0

    :next_char
    if-ge v2, v1, :escaped
    invoke-interface {p0, v2}, Ljava/lang/CharSequence;->charAt(I)C
    move-result v3
    sparse-switch v3, :entities

    # Not one of the specials: kept, unless a control character other
    # than the tab.
    const/16 v4, 0x20
    if-ge v3, v4, :keep_char
    const/16 v4, 0x9
    if-ne v3, v4, :char_done
    :keep_char
    invoke-virtual {v0, v3}, Ljava/lang/StringBuilder;->append(C)Ljava/lang/StringBuilder;
    goto :char_done

    :line_feed
    const-string v4, "&#10;"
    goto :append_entity
    :quote
    const-string v4, "&quot;"
    goto :append_entity
    :ampersand
    const-string v4, "&amp;"
    goto :append_entity
    :less_than
    const-string v4, "&lt;"
    goto :append_entity
    :greater_than
    const-string v4, "&gt;"
    :append_entity
    invoke-virtual {v0, v4}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;

    :char_done
    add-int/lit8 v2, v2, 0x1
    goto :next_char

    :escaped
    invoke-virtual {v0}, Ljava/lang/StringBuilder;->toString()Ljava/lang/String;
    move-result-object v0
    return-object v0

    :entities
    .sparse-switch
        0xa -> :line_feed
        0x22 -> :quote
        0x26 -> :ampersand
        0x3c -> :less_than
        0x3e -> :greater_than
    .end sparse-switch
.end method
